import { state, t, tn, tr, el, get, post, report, notice, lockable, setLocked, ask, serverText, renderView, pairItemName, resultName } from './core.js';
import { askOverlap } from './run.js';

export const OFFLINE_KEYS = [
    'transmitter_timing_jitter_transmit_clock_frequency', 'transmitter_timing_jitter_slave',
    'power_tests_psd_power_level_test',
    ...[1, 2, 3, 4, 5].flatMap((n) => [`two_tone_frequency_pair_${n}`, `two_tone_frequency_pair_${n}_nonlinear`]),
    'mdi_return_loss',
];
const PAIRS = ['A', 'B', 'C', 'D'];

// The offline field a code pattern's capture is taken from; droop has none.
export function offlineKeyOf(pattern) {
    const m = /^PAIR_([A-D])_(.+)$/.exec(pattern ?? '');
    if (!m) return null;
    const type = m[2];
    const tone = /^TM_4_P([1-5])(_NONLINEAR)?$/.exec(type);
    const key = type === 'TM_2_MASTER' ? OFFLINE_KEYS[0] : type === 'TM_3_SLAVE' ? OFFLINE_KEYS[1]
        : type === 'TM_5' ? 'power_tests_psd_power_level_test' : type === 'TM_5_RL' ? 'mdi_return_loss'
            : tone ? `two_tone_frequency_pair_${tone[1]}${tone[2] ? '_nonlinear' : ''}` : null;
    return key ? { pair: m[1], key } : null;
}

// The ticked items whose capture field is empty, named with their pair.
async function itemsWithoutFile() {
    const tree = await get('/get_items').catch(() => []);
    const out = [];
    const walk = (nodes, pair) => {
        for (const n of nodes ?? []) {
            const p = /^Pair ([A-D])$/.exec(n.Name ?? '')?.[1] ?? pair;
            if (n.children?.length) { walk(n.children, p); continue; }
            if (!n.IsChecked || !n.IsLeaf) continue;
            const where = offlineKeyOf(n.CodePattern);
            if (where && !String(data[where.pair]?.[where.key] ?? '').trim())
                out.push(`${pairItemName(where.pair, n.TestItem ?? n.Name)} (${t(`offline_${where.key}`)})`);
        }
    };
    walk(Array.isArray(tree) ? tree : [], null);
    return out;
}
let data = {};
let outcome = null;

function readTable(root) {
    for (const input of root.querySelectorAll('input[data-pair]')) {
        data[input.dataset.pair] ??= {};
        if (input.value) data[input.dataset.pair][input.dataset.key] = input.value;
        else delete data[input.dataset.pair][input.dataset.key];
    }
}

// One line per analysed item: its name, verdict, value and margin.
function showOutcome(answer) {
    outcome = answer;
    const out = document.getElementById('offline-outcome');
    if (!out) return;
    const items = Object.values(answer?.results ?? {}).flatMap((byId) => Object.values(byId ?? {}));
    out.replaceChildren(...[
        el('p', { class: answer?.status === 'error' ? 'error' : 'ok' }, serverText(answer?.message ?? '')),
        items.length ? el('ul', { id: 'offline-items' }, items.map((o) => {
            const r = o.result;
            const pair = /^Pair ([A-D])$/.exec(o.item?.Name ?? '');
            const name = r?.name ? resultName(r.name)
                : pairItemName(pair?.[1], o.item?.TestItem ?? o.item?.Name ?? '');
            const reason = [o.reason ?? r?.reason, r?.image_error].filter(Boolean).join(' · ');
            // A margin that was not computed ("-") is left out, not shown as a number.
            const margin = r?.margin && r.margin !== '-' ? ` · ${t('margin')} ${r.margin}` : '';
            return el('li', {}, `${name}: `, r ? [el('span', { class: r.status }, r.status),
                ` ${r.actual_values_formatted ?? r.actual_value ?? ''}`, margin]
                : el('span', { class: 'muted' }, o.status),
            reason ? [' — ', el('span', { class: 'reason' }, reason)] : null);
        })) : null].filter(Boolean));
}

// The analysis locks the station while it runs; afterwards the server's own
// snapshot says whether anything else still holds it.
async function start(root) {
    setLocked(true);
    try {
        await analyse(root);
    } finally {
        setLocked(false);
        state.socket?.emit('request_ui_status');
    }
}

async function analyse(root) {
    readTable(root);
    const missing = await itemsWithoutFile();
    if (missing.length) {
        const go = await ask(tr('dialog_title.info'), [tn('offline_missing_files', missing.length),
            el('ul', { id: 'missing-files' }, missing.map((m) => el('li', {}, m))), t('offline_missing_files_after')],
        [['cancel', t('offline_fill_in')], ['start', t('offline_start_anyway')]]);
        if (go !== 'start') return;
    }
    await post('/save_offline_data', data);
    showOutcome({ message: t('analysing') });
    let answer = await (state.socket?.connected ? startOverSocket(state.socket) : post('/start_offline_analysis', {}));
    if (answer?.status === 'overlap_detected') {
        const body = await askOverlap(answer);
        showOutcome({ message: t('analysing') });
        answer = await post('/start_offline_analysis_with_choice', body);
    }
    report(answer);
    showOutcome(answer);
}

// While this page waits for its own analysis, the answer goes to it alone.
let ownAnalysis = null;

// The analysis runs as the server's background task; its answer is the
// "completed" push (or an "error" one), the same answer the route gives.
function startOverSocket(socket) {
    return new Promise((resolve) => {
        const lost = () => { ownAnalysis = null; resolve({ status: 'error', message: t('connection_lost') }); };
        ownAnalysis = (p) => {
            if (p.status === 'started') return; // the outcome already says so
            socket.off('disconnect', lost);
            ownAnalysis = null;
            resolve(p.status === 'completed' ? p.result : { status: 'error', message: p.message });
        };
        socket.once('disconnect', lost);
        socket.emit('start_analysis', {});
    });
}

export function onAnalysisProgress(p) {
    if (ownAnalysis) return ownAnalysis(p);
    if (p.status === 'completed') { report(p.result); showOutcome(p.result); }
    else { notice(p.message, p.status === 'error' ? 'error' : 'ok'); }
}

// A long path shows its file name end; the whole path is in the tooltip.
function showPath(input) {
    input.title = input.value;
    input.scrollLeft = input.scrollWidth;
}

export async function renderOffline(root) {
    const inputs = [];
    if (!(await renderView(root, async () => {
        data = (await get('/get_offline_data')) ?? {};
        return buildOffline(root, inputs);
    }))) return;
    for (const input of inputs) showPath(input);
    if (outcome) showOutcome(outcome);
}

function buildOffline(root, inputs) {
    const rows = OFFLINE_KEYS.map((key) => el('tr', {},
        el('th', { scope: 'row' }, t(`offline_${key}`)),
        PAIRS.map((pair) => {
            const id = `offline-${pair}-${key}`;
            const input = el('input', { type: 'text', id, 'data-pair': pair, 'data-key': key, value: data[pair]?.[key] ?? '',
                'aria-label': `${t(`offline_${key}`)} ${t('pair')} ${pair}`, onchange: (e) => showPath(e.target) });
            inputs.push(input);
            return el('td', {}, el('div', { class: 'row' }, input, el('button', {
                type: 'button', 'aria-label': `${t('browse')} ${t(`offline_${key}`)} ${t('pair')} ${pair}`, 'data-browse': id,
                onclick: async () => {
                    const answer = await post('/browse_file', { target_input: `offline-${key}`, is_dual_tone: key.startsWith('two_tone') });
                    if (answer?.status === 'success') { input.value = answer.path; showPath(input); return; }
                    report(answer);
                    // Without a dialog the path is typed: the field is ready for it.
                    if (answer?.dialog_unavailable) input.focus();
                },
            }, t('browse'))));
        })));
    return [
        el('h2', {}, t('tab_offline')),
        el('p', { class: 'muted' }, t('offline_hint')),
        el('div', { class: 'row' },
            lockable(el('button', { type: 'button', id: 'offline-save', onclick: async () => { readTable(root); report(await post('/save_offline_data', data)); } }, t('save'))),
            lockable(el('button', { type: 'button', class: 'primary', id: 'offline-start', onclick: () => start(root).catch(() => {}) }, t('start_analysis')))),
        el('div', { id: 'offline-outcome', 'aria-live': 'polite' }),
        el('table', { class: 'offline-grid' },
            el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, t('offline_key')), PAIRS.map((p) => el('th', { scope: 'col' }, `${t('pair')} ${p}`)))),
            el('tbody', {}, rows))];
}
