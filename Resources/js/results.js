import { t, tn, el, get, post, report, notice, confirmBox, lockable, refreshLock, renderView, resultName } from './core.js';
import { forgetItemEdits } from './items.js';

export let selection = {}; // item id → set of trial indices chosen
const expanded = new Set(); // item ids whose trials are shown; kept across redraws
const picked = new Set(); // item ids ticked for deletion; kept across redraws
let list = [];

const VALUE_STATS = ['avg_actual_value', 'stddev_actual_value', 'min_actual_value', 'max_actual_value', 'range_actual_value'];
const MARGIN_STATS = ['average_margin', 'stddev_margin', 'min_margin', 'max_margin'];

function imageUrl(path) {
    const name = String(path).split(/[\\/]/).pop();
    return `/data/${encodeURIComponent(name)}`;
}

// The statistics carry no unit; the worst value's text ("0.176 ps") has it.
export function unitOf(valueText) {
    const m = /^[-+]?(\d|\.\d)[\d.eE+-]*\s+(\S.*)$/.exec(String(valueText ?? '').trim());
    return m ? m[2] : '';
}

const withUnit = (v, unit) => (v !== undefined && v !== null && /^[-+]?(\d|\.\d)/.test(String(v)) && unit ? `${v} ${unit}` : v ?? '--');

// Trial times are stored with microseconds; the operator needs seconds.
export const shortTime = (ts) => String(ts ?? '').replace('T', ' ').replace(/\.\d+$/, '');

// Why the latest trial could not be judged, when the input did not serve.
const reasonOf = (item) => (item.test_results ?? []).at(-1)?.reason ?? '';
const fileName = (p) => String(p ?? '').split(/[\\/]/).pop();

function trials(item, redraw) {
    const chosen = (selection[item.test_id] ??= new Set());
    const del = lockable(el('button', {
        type: 'button', 'data-delete-trials': item.test_id,
        onclick: async () => {
            if (!chosen.size || !(await confirmBox(t('confirm_delete_trials')))) return;
            report(await post('/delete_test_trials', { test_item_id: item.test_id, trial_indices: [...chosen].sort((a, b) => a - b) }));
            chosen.clear();
            redraw(`[data-details="${item.test_id}"]`);
        },
    }, t('delete_trials')), () => chosen.size === 0);
    const table = el('table', { class: 'trials' },
        el('thead', {}, el('tr', {}, ['', '#', t('time'), t('status'), t('value'), t('margin'), t('capture_files'), t('images')].map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, (item.test_results ?? []).map((trial, i) => el('tr', {},
            el('td', {}, el('input', {
                type: 'checkbox', 'aria-label': `${t('select_trial')} ${i + 1}`, checked: chosen.has(i),
                'data-trial': `${item.test_id}:${i}`,
                onchange: (e) => { if (e.target.checked) chosen.add(i); else chosen.delete(i); refreshLock(del); },
            })),
            el('td', {}, String(i + 1)), el('td', { class: 'nowrap' }, shortTime(trial.timestamp)),
            el('td', { class: trial.status }, trial.status ?? ''),
            el('td', {}, el('span', { class: 'nowrap' }, trial.actual_value_formatted ?? trial.actual_value ?? ''),
                trial.reason ? el('div', { class: 'reason' }, trial.reason) : null),
            el('td', { class: 'nowrap' }, trial.margin ?? ''),
            el('td', { class: 'files' }, (trial.source_files ?? []).map((f) =>
                el('div', { title: f.path }, fileName(f.path), f.modified ? el('span', { class: 'muted' }, ` (${f.modified})`) : null))),
            el('td', { class: 'images' }, Object.entries(trial.result_images ?? {}).map(([name, path]) =>
                el('a', { href: imageUrl(path), target: '_blank', rel: 'noopener' },
                    el('img', { src: imageUrl(path), alt: `${resultName(item.test_name)} #${i + 1} ${name}` }))),
            trial.image_error ? el('div', { class: 'reason' }, trial.image_error) : null)))));
    return [table, el('div', { class: 'row' }, del)];
}

function detail(item, unit, redraw) {
    const stat = (k, v) => el('div', {}, el('dt', {}, t(`stat_${k}`)), el('dd', {}, v));
    return el('div', { class: 'detail' },
        el('dl', { class: 'stats' },
            VALUE_STATS.map((k) => stat(k, withUnit(item[k], unit))),
            MARGIN_STATS.map((k) => stat(k, item[k] ?? '--'))),
        trials(item, redraw));
}

// A selector that finds the same control in the rebuilt list (a refresh
// pushed by the server must not take the focus away).
function focusSelector(node) {
    if (node.id) return `#${node.id}`;
    for (const key of ['details', 'trial', 'deleteTrials', 'selectItem']) {
        if (node.dataset[key] !== undefined) return `[data-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}="${node.dataset[key]}"]`;
    }
    return null;
}

// `focus` names the control to hold the focus after the redraw (the list is
// rebuilt on every change; a keyboard user keeps their place).
export async function renderResults(root, focus = null) {
    const shown = await renderView(root, async () => {
        const answer = await get('/get_test_results');
        list = Array.isArray(answer) ? answer : [];
        // Where the focus is when the new list goes in, not when it was asked for.
        if (!focus && root.contains(document.activeElement)) focus = focusSelector(document.activeElement);
        return buildResults(root);
    });
    if (shown && focus) root.querySelector(focus)?.focus();
}

function buildResults(root) {
    const redraw = (sel) => renderResults(root, sel);
    for (const id of [...picked]) if (!list.some((r) => r.test_id === id)) picked.delete(id);
    const delItems = lockable(el('button', {
        type: 'button', id: 'delete-items',
        onclick: async () => {
            if (!picked.size || !(await confirmBox(t('confirm_delete_items')))) return;
            report(await post('/delete_test_items', { test_item_ids: [...picked] }));
            for (const id of picked) { delete selection[id]; expanded.delete(id); }
            picked.clear();
            redraw('#delete-items');
        },
    }, t('delete_items')), () => picked.size === 0);
    // Re-test: exactly the chosen items ticked in the item tree, then the test view.
    const retest = lockable(el('button', {
        type: 'button', id: 'retest-selected', class: 'primary',
        onclick: async () => {
            if (!picked.size) return;
            const tree = await get('/get_items');
            if (!Array.isArray(tree)) return;
            const tick = (nodes) => {
                let all = nodes.length > 0;
                for (const n of nodes) {
                    if (n.children?.length) n.IsChecked = tick(n.children);
                    else n.IsChecked = picked.has(String(n.Id));
                    all = all && n.IsChecked;
                }
                return all;
            };
            tick(tree);
            const answer = report(await post('/save_items', tree));
            if (answer?.status === 'error') return;
            forgetItemEdits();
            document.getElementById('tab-run').click();
            notice(tn('retest_ready', picked.size), 'ok');
        },
    }, t('retest_selected')), () => picked.size === 0);
    const choose = (id, key, pick) => el('button', { type: 'button', id, onclick: () => {
        picked.clear();
        for (const r of list) if (pick(r)) picked.add(r.test_id);
        redraw(`#${id}`);
    } }, t(key));
    const COLS = ['', t('item'), t('status'), t('worst'), t('margin'), t('limits'), t('trials'), t('pass_rate'), t('mean_margin'), ''];
    const rows = list.flatMap((item) => {
        const id = item.test_id;
        const open = expanded.has(id);
        const detailId = `result-detail-${id}`;
        const unit = unitOf(item.actual_value);
        return [
            el('tr', { 'data-item': id, class: 'result' },
                el('td', {}, el('input', {
                    type: 'checkbox', 'aria-label': `${t('select_item')} ${resultName(item.test_name)}`, checked: picked.has(id), 'data-select-item': id,
                    onchange: (e) => { if (e.target.checked) picked.add(id); else picked.delete(id); refreshLock(delItems); refreshLock(retest); },
                })),
                el('th', { scope: 'row' }, resultName(item.test_name), reasonOf(item) ? el('div', { class: 'reason' }, reasonOf(item)) : null),
                el('td', { class: item.status }, item.status),
                el('td', { class: 'nowrap' }, item.actual_value),
                el('td', { class: 'nowrap' }, item.margin),
                el('td', {}, item.pass_limits),
                el('td', { class: 'num' }, String(item.test_count)),
                el('td', { class: 'num' }, item.pass_rate),
                el('td', { class: 'num' }, item.average_margin),
                el('td', {}, el('button', {
                    type: 'button', 'aria-expanded': String(open), 'aria-controls': detailId, 'data-details': id,
                    onclick: () => { if (open) expanded.delete(id); else expanded.add(id); redraw(`[data-details="${id}"]`); },
                }, open ? t('hide_details') : t('details')))),
            open ? el('tr', { class: 'detail-row', id: detailId }, el('td', { colspan: String(COLS.length) }, detail(item, unit, redraw))) : null,
        ];
    });
    return [
        el('h2', {}, t('tab_results')),
        list.length === 0 ? el('div', { id: 'no-results', class: 'empty' }, el('p', {}, t('no_results')), el('p', { class: 'muted' }, t('no_results_hint')))
            : el('div', {},
                el('div', { class: 'row', id: 'result-actions' },
                    choose('select-all-results', 'select_all', () => true),
                    choose('select-no-results', 'select_none', () => false),
                    choose('select-failed-results', 'select_failed', (r) => r.status !== 'PASS'),
                    retest, delItems),
                el('table', { class: 'results' },
                    el('thead', {}, el('tr', {}, COLS.map((h) => el('th', { scope: 'col' }, h)))),
                    el('tbody', {}, rows)))];
}
