import { state, t, tr, el, get, post, report, notice, field, select, confirmBox, lockable, renderView } from './core.js';
import { fetchPlan, leftOutNote } from './plan.js';

const DEVICES = ['scope', 'vna', 'rsa', 'awg'];
// The combinations that have an item tree and a limit dictionary, under the
// names the server stores.
export const STANDARDS = [['IEEE', ['10Gbps']], ['NBase-T', ['5Gbps', '2.5Gbps']], ['MGBase-T', ['5Gbps', '2.5Gbps']]];
const PROTOCOL_LABELS = { IEEE: 'IEEE 802.3 (10GBASE-T)', 'NBase-T': 'NBASE-T', 'MGBase-T': 'MGBASE-T' };
const RATE_LABELS = { '10Gbps': '10 Gbps', '5Gbps': '5 Gbps', '2.5Gbps': '2.5 Gbps' };
export const REPEAT_MAX = 999; // the station clamps a start to 1..999
const CHANNELS = ['CH1', 'CH2', 'CH3', 'CH4'];
const PAIRS = ['', 'A', 'B', 'C', 'D'];
const ALL_PAIRS = 'A/B/C/D'; // on the first selection: every pair captured alone

// The server's pre-start check, shown before saving: a pair named twice
// across the grouped selections (in the order first repeated), a channel
// used twice (sorted). The first selection counts only when grouping is on.
export function groupedDuplicates(cfg) {
    const trim = (k) => String(cfg[k] ?? '').trim();
    const first = trim('pair1_1_select');
    const pairs = [first === ALL_PAIRS ? '' : first, trim('pair1_2_select'), trim('pair2_1_select'), trim('pair2_2_select')].filter(Boolean);
    const channels = ['pair1_d_plus', 'pair1_d_minus', 'pair2_d_plus', 'pair2_d_minus'].map(trim).filter(Boolean);
    const dup = (xs) => [...new Set(xs.filter((x, i) => xs.indexOf(x) !== i))];
    return { pairs: dup(pairs), channels: dup(channels).sort() };
}

function readForm(form) {
    const cfg = { ...state.config };
    for (const input of form.querySelectorAll('[name]')) {
        if (input.type === 'checkbox') cfg[input.name] = input.checked;
        else if (input.type === 'number') cfg[input.name] = Number(input.value);
        else cfg[input.name] = input.value;
    }
    return cfg;
}

export async function saveConfig(cfg) {
    const answer = report(await post('/save_config', cfg));
    if (answer?.status !== 'error') state.config = await get('/get_config');
    return answer;
}

// Whether the model is supported is said only of an instrument that
// answered; a failed connection says why in the message alone.
function probeText(answer) {
    if (!answer) return '';
    const info = answer.device_info ?? answer.info ?? answer;
    const parts = ['manufacturer', 'model', 'serial', 'version'].map((k) => info?.[k]).filter(Boolean);
    const supported = answer.supported ?? answer.is_supported ?? info?.supported;
    const identified = Boolean(info?.manufacturer || info?.model);
    return [answer.message, parts.join(' · '),
        supported === undefined || !identified ? '' : supported ? t('supported') : t('not_supported')].filter(Boolean).join(' — ');
}

// The protocol list with what the project holds even when it is not one of
// the offered combinations, so a save of other settings never resets it.
function standardSelects(c) {
    const protocols = STANDARDS.map(([p]) => p);
    const stored = c.protocol ?? '';
    const protocol = el('select', { name: 'protocol' }, [...(protocols.includes(stored) ? [] : [stored]), ...protocols].map((p) =>
        el('option', { value: p, selected: p === stored }, PROTOCOL_LABELS[p] ?? (p ? `${p} (${t('not_offered')})` : '—'))));
    const rate = el('select', { name: 'data_rate' });
    const fillRates = (keep) => {
        const rates = STANDARDS.find(([p]) => p === protocol.value)?.[1] ?? [];
        const chosen = keep ?? rate.value;
        const own = protocol.value === stored && !rates.includes(c.data_rate ?? '') ? [c.data_rate ?? ''] : [];
        const all = [...own, ...rates];
        rate.replaceChildren(...all.map((r) => el('option', { value: r, selected: r === chosen },
            RATE_LABELS[r] ?? (r ? `${r} (${t('not_offered')})` : '—'))));
        if (!all.includes(chosen)) rate.value = all[0] ?? '';
    };
    fillRates(c.data_rate ?? '');
    protocol.addEventListener('change', () => fillRates());
    return [protocol, rate];
}

// A whole number within [min, max], else null.
function wholeNumber(text, min, max) {
    const v = String(text).trim();
    if (!/^\d+$/.test(v)) return null;
    const n = Number(v);
    return n >= min && n <= max ? n : null;
}

export function renderSettings(root) {
    return renderView(root, () => buildSettings());
}

async function buildSettings() {
    let pendingSave = Promise.resolve();
    // The oscilloscope port belongs to the installation, not the project.
    const [station, plan] = await Promise.all([get('/api/get_station_settings').catch(() => null), fetchPlan()]);
    // Ticked items the capture groups leave out, said where the groups are set.
    const groupedOut = (p) => leftOutNote(p && { ...p, left_out: (p.left_out ?? []).filter((i) => i.reason === 'pair_not_grouped') },
        'grouped-left-out', 'left_out_settings_hint');
    const leftOutBox = el('div', { 'aria-live': 'polite' }, groupedOut(plan));
    const c = state.config;
    let storedPort = String(station?.scope_port ?? '');
    const text = (name, attrs = {}) => el('input', { type: 'text', name, value: c[name] ?? '', ...attrs });
    const check = (name) => el('input', { type: 'checkbox', name, checked: !!c[name] });
    const form = el('form', { onsubmit: (e) => e.preventDefault() });

    const instruments = DEVICES.map((dev) => {
        const out = el('output', { class: 'probe', id: `probe-${dev}`, 'aria-live': 'polite' });
        const input = text(`${dev}_ip`, { id: `ip-${dev}` });
        const button = el('button', {
            type: 'button', id: `connect-${dev}`,
            onclick: async () => {
                out.textContent = t('connecting');
                // A connect right after Save uses what was saved.
                await pendingSave;
                try {
                    const answer = await post(`/api/connect_${dev}`, { [`${dev}_ip`]: input.value });
                    out.textContent = probeText(answer);
                    out.className = `probe ${answer?.status === 'success' ? 'ok' : 'error'}`;
                } catch (e) { out.textContent = e.message; out.className = 'probe error'; }
            },
        }, t('connect'));
        return el('div', { class: 'field' }, el('label', { for: `ip-${dev}` }, t(`device_${dev}`)),
            el('div', { class: 'row' }, input, button), out);
    });

    const dupOut = el('p', { id: 'grouped-duplicates', class: 'error', 'aria-live': 'polite' });
    const showDup = () => {
        const d = groupedDuplicates(readForm(form));
        dupOut.textContent = [
            d.pairs.length ? tr('messages.pair_selection_duplicate', { pairs: d.pairs.join(', ') }) : '',
            d.channels.length ? tr('messages.pair_channel_duplicate', { channels: d.channels.join(', ') }) : '',
        ].filter(Boolean).join(' ');
        return !d.pairs.length && !d.channels.length;
    };
    const chan = (name) => select(name, CHANNELS.map((x) => [x, x]), c[name]);
    const pairSel = (name) => select(name, [...(name === 'pair1_1_select' ? [[ALL_PAIRS, t('grouped_off')]] : []),
        ...PAIRS.map((x) => [x, x || '—'])], c[name] ?? '');

    const [protocolSel, rateSel] = standardSelects(c);
    const port = el('input', { type: 'text', id: 'scope-port', inputmode: 'numeric', value: storedPort,
        'aria-describedby': 'scope-port-hint', placeholder: t('scope_port_none') });
    const repeat = el('input', { type: 'number', name: 'repeat_count', id: 'repeat-count', min: '1', max: String(REPEAT_MAX), step: '1',
        value: String(c.repeat_count ?? 1) });
    form.append(
        el('fieldset', {}, el('legend', {}, t('standard')),
            el('div', { class: 'grid' }, field(t('protocol'), protocolSel), field(t('data_rate'), rateSel)),
            el('p', { class: 'warn' }, t('reset_warning'))),
        el('fieldset', {}, el('legend', {}, t('instruments')), el('div', { class: 'grid' }, instruments,
            el('div', { class: 'field' }, el('label', { for: 'scope-port' }, t('scope_port')), port,
                el('span', { class: 'muted', id: 'scope-port-hint' }, t('scope_port_hint'))))),
        el('fieldset', {}, el('legend', {}, t('test_options')), el('div', { class: 'grid' },
            field(t('linearity_method'), select('linearity_test_method',
                [['oscilloscope', t('method_scope')], ['spectrum_analyzer', t('method_rsa')]], c.linearity_test_method)),
            field(t('awg_type'), text('awg_type')),
            field(t('repeat_count'), repeat),
            field(t('cache_save_mode'), select('cache_save_mode', [['latest', t('cache_latest')], ['best', t('cache_best')], ['worst', t('cache_worst')]], c.cache_save_mode)),
            field(t('slave_probe'), check('slave_probe_differential'), 'field check'),
            field(t('save_csv'), check('save_csv_files'), 'field check'),
            field(t('save_diff_csv'), check('save_differential_csv'), 'field check'))),
        el('fieldset', { onchange: showDup }, el('legend', {}, t('grouped_capture')), el('div', { class: 'grid' },
            field(t('pair1_1'), pairSel('pair1_1_select')), field(t('pair2_1'), pairSel('pair2_1_select')),
            field(t('pair1_2'), pairSel('pair1_2_select')), field(t('pair2_2'), pairSel('pair2_2_select')),
            field(t('pair1_dp'), chan('pair1_d_plus')), field(t('pair1_dn'), chan('pair1_d_minus')),
            field(t('pair2_dp'), chan('pair2_d_plus')), field(t('pair2_dn'), chan('pair2_d_minus')),
            field(t('signal_diff'), chan('signal_d_diff'))), dupOut, leftOutBox),
        el('div', { class: 'row' }, lockable(el('button', {
            type: 'button', class: 'primary', id: 'save-settings',
            onclick: () => (pendingSave = (async () => {
                if (!showDup()) { notice(dupOut.textContent, 'error'); return; }
                if (wholeNumber(repeat.value, 1, REPEAT_MAX) === null) {
                    notice(t('repeat_count_invalid', { max: REPEAT_MAX }), 'error');
                    repeat.focus();
                    return;
                }
                const portText = port.value.trim();
                if (portText && wholeNumber(portText, 1, 65535) === null) {
                    notice(tr('messages.scope_port_invalid'), 'error');
                    port.focus();
                    return;
                }
                const cfg = readForm(form);
                if ((cfg.protocol !== (c.protocol ?? '') || cfg.data_rate !== (c.data_rate ?? '')) && !(await confirmBox(t('reset_warning')))) return;
                const answer = await saveConfig(cfg);
                if (answer?.status !== 'error') leftOutBox.replaceChildren(...[groupedOut(await fetchPlan())].filter(Boolean));
                if (answer?.status === 'error' || portText === storedPort) return;
                // The next connect reads the port from here, no restart needed.
                const saved = await post('/api/save_station_settings', { scope_port: portText }).catch(() => null);
                if (saved?.status === 'success') storedPort = portText;
                if (saved) report(saved);
            })().catch(() => {})),
        }, t('save')))));
    showDup();
    return [el('h2', {}, t('tab_settings')), form];
}
