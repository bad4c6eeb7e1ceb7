import { state, t, tr, el, get, post, report, notice, field, select, confirmBox, lockable } from './core.js';

const DEVICES = ['scope', 'vna', 'rsa', 'awg'];
const CHANNELS = ['CH1', 'CH2', 'CH3', 'CH4'];
const PAIRS = ['', 'A', 'B', 'C', 'D'];
const ALL_PAIRS = 'A/B/C/D'; // on the first selection: every pair captured alone
// The pairs the server has limit dictionaries and item trees for; it refuses any other.
const RATES_OF = { IEEE: ['10Gbps'], 'MGBase-T': ['5Gbps', '2.5Gbps'], 'NBase-T': ['5Gbps', '2.5Gbps'] };
const rateOptions = (protocol) => (RATES_OF[protocol] ?? []).map((r) => el('option', { value: r }, r.replace('Gbps', ' Gbps')));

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

function probeText(answer) {
    if (!answer) return '';
    const info = answer.device_info ?? answer.info ?? answer;
    const parts = ['manufacturer', 'model', 'serial', 'version'].map((k) => info?.[k]).filter(Boolean);
    const supported = answer.supported ?? answer.is_supported ?? info?.supported;
    return [answer.message, parts.join(' · '),
        supported === undefined ? '' : supported ? t('supported') : t('not_supported')].filter(Boolean).join(' — ');
}

export function renderSettings(root) {
    const c = state.config;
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

    const protocol = select('protocol', Object.keys(RATES_OF).map((p) => [p, p]), c.protocol);
    const rate = el('select', { name: 'data_rate' }, rateOptions(protocol.value));
    rate.value = c.data_rate;
    protocol.addEventListener('change', () => {
        const kept = rate.value;
        rate.replaceChildren(...rateOptions(protocol.value));
        if ((RATES_OF[protocol.value] ?? []).includes(kept)) rate.value = kept;
    });

    form.append(
        el('fieldset', {}, el('legend', {}, t('standard')),
            el('div', { class: 'grid' }, field(t('protocol'), protocol), field(t('data_rate'), rate)),
            el('p', { class: 'warn' }, t('reset_warning'))),
        el('fieldset', {}, el('legend', {}, t('instruments')), el('div', { class: 'grid' }, instruments,
            field(t('scope_port'), text('scope_port')))),
        el('fieldset', {}, el('legend', {}, t('test_options')), el('div', { class: 'grid' },
            field(t('linearity_method'), select('linearity_test_method',
                [['oscilloscope', t('method_scope')], ['spectrum_analyzer', t('method_rsa')]], c.linearity_test_method)),
            field(t('awg_type'), text('awg_type')),
            field(t('repeat_count'), el('input', { type: 'number', name: 'repeat_count', min: '1', max: '100', value: String(c.repeat_count ?? 1) })),
            field(t('cache_save_mode'), select('cache_save_mode', [['latest', t('cache_latest')], ['best', t('cache_best')], ['worst', t('cache_worst')]], c.cache_save_mode)),
            field(t('slave_probe'), check('slave_probe_differential'), 'field check'),
            field(t('save_csv'), check('save_csv_files'), 'field check'),
            field(t('save_diff_csv'), check('save_differential_csv'), 'field check'))),
        el('fieldset', { onchange: showDup }, el('legend', {}, t('grouped_capture')), el('div', { class: 'grid' },
            field(t('pair1_1'), pairSel('pair1_1_select')), field(t('pair2_1'), pairSel('pair2_1_select')),
            field(t('pair1_2'), pairSel('pair1_2_select')), field(t('pair2_2'), pairSel('pair2_2_select')),
            field(t('pair1_dp'), chan('pair1_d_plus')), field(t('pair1_dn'), chan('pair1_d_minus')),
            field(t('pair2_dp'), chan('pair2_d_plus')), field(t('pair2_dn'), chan('pair2_d_minus')),
            field(t('signal_diff'), chan('signal_d_diff'))), dupOut),
        el('div', { class: 'row' }, lockable(el('button', {
            type: 'button', class: 'primary', id: 'save-settings',
            onclick: async () => {
                if (!showDup()) { notice(dupOut.textContent, 'error'); return; }
                const cfg = readForm(form);
                if ((cfg.protocol !== c.protocol || cfg.data_rate !== c.data_rate) && !(await confirmBox(t('reset_warning')))) return;
                await saveConfig(cfg);
            },
        }, t('save')))));
    root.replaceChildren(el('h2', {}, t('tab_settings')), form);
    showDup();
}
