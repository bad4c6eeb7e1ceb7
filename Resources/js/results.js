import { t, el, get, post, report, confirmBox } from './core.js';

export let selection = {}; // item id → set of trial indices chosen
let list = [];

const STAT_KEYS = ['avg_actual_value', 'stddev_actual_value', 'min_actual_value', 'max_actual_value', 'range_actual_value',
    'average_margin', 'stddev_margin', 'min_margin', 'max_margin'];

function imageUrl(path) {
    const name = String(path).split(/[\\/]/).pop();
    return `/data/${encodeURIComponent(name)}`;
}

function trials(item, redraw) {
    const chosen = (selection[item.test_id] ??= new Set());
    return el('table', { class: 'trials' },
        el('thead', {}, el('tr', {}, ['', '#', t('time'), t('status'), t('value'), t('margin'), t('images')].map((h) => el('th', {}, h)))),
        el('tbody', {}, (item.test_results ?? []).map((trial, i) => el('tr', {},
            el('td', {}, el('input', { type: 'checkbox', 'aria-label': `${t('select_trial')} ${i + 1}`, checked: chosen.has(i),
                'data-trial': `${item.test_id}:${i}`, onchange: (e) => { e.target.checked ? chosen.add(i) : chosen.delete(i); } })),
            el('td', {}, String(i + 1)), el('td', {}, trial.timestamp ?? ''),
            el('td', { class: trial.status }, trial.status ?? ''), el('td', {}, trial.actual_value_formatted ?? trial.actual_value ?? ''),
            el('td', {}, trial.margin ?? ''),
            el('td', { class: 'images' }, Object.entries(trial.result_images ?? {}).map(([name, path]) =>
                el('img', { src: imageUrl(path), alt: name, loading: 'lazy' })))))),
        el('caption', {}, el('button', {
            type: 'button', 'data-delete-trials': item.test_id,
            onclick: async () => {
                if (!chosen.size || !(await confirmBox(t('confirm_delete_trials')))) return;
                report(await post('/delete_test_trials', { test_item_id: item.test_id, trial_indices: [...chosen] }));
                chosen.clear();
                redraw();
            },
        }, t('delete_trials'))));
}

export async function renderResults(root) {
    list = (await get('/get_test_results')) ?? [];
    if (!Array.isArray(list)) list = [];
    const redraw = () => renderResults(root);
    const picked = new Set();
    root.replaceChildren(
        el('h2', {}, t('tab_results')),
        list.length === 0 ? el('p', { id: 'no-results' }, t('no_results')) : el('div', {},
            el('div', { class: 'row' }, el('button', {
                type: 'button', id: 'delete-items',
                onclick: async () => {
                    if (!picked.size || !(await confirmBox(t('confirm_delete_items')))) return;
                    report(await post('/delete_test_items', { test_item_ids: [...picked] }));
                    redraw();
                },
            }, t('delete_items'))),
            list.map((item) => el('details', { class: 'result', 'data-item': item.test_id },
                el('summary', {},
                    el('input', { type: 'checkbox', 'aria-label': `${t('select_item')} ${item.test_name}`,
                        onclick: (e) => e.stopPropagation(),
                        onchange: (e) => { e.target.checked ? picked.add(item.test_id) : picked.delete(item.test_id); } }),
                    ' ', el('strong', {}, item.test_name), ' ', el('span', { class: item.status }, item.status), ' — ',
                    `${t('worst')}: ${item.actual_value} · ${t('margin')}: ${item.margin} · ${t('limits')}: ${item.pass_limits} · `
                    + `${t('trials')}: ${item.test_count} · ${t('pass_rate')}: ${item.pass_rate}`),
                el('dl', { class: 'stats' }, STAT_KEYS.map((k) => el('div', {}, el('dt', {}, t(`stat_${k}`)), el('dd', {}, item[k] ?? '--')))),
                trials(item, redraw)))));
}
