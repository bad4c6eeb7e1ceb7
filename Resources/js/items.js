import { t, tr, el, get, post, report, lockable, renderView, itemName as localName } from './core.js';
import { fetchPlan, leftOutNote } from './plan.js';

let tree = [];
let dirty = false; // ticks not yet saved; they survive leaving the view
let plan = null; // the test the saved ticks give, for what it leaves out

const leaves = (node) => (node.IsLeaf ? [node] : (node.children ?? []).flatMap(leaves));

// A group is ticked when all its leaves are; it shows "mixed" when some are.
function syncGroups(nodes) {
    for (const n of nodes) {
        if (n.IsLeaf) continue;
        syncGroups(n.children ?? []);
        const ls = leaves(n);
        n.IsChecked = ls.length > 0 && ls.every((l) => l.IsChecked);
    }
}

function itemName(node) {
    const pair = /^Pair ([A-D])$/.exec(node.Name ?? '');
    if (pair) return `${t('pair')} ${pair[1]}`;
    return localName(node.Name);
}

function renderNode(node, redraw) {
    const ls = leaves(node);
    const ticked = ls.filter((l) => l.IsChecked).length;
    const box = el('input', {
        type: 'checkbox', checked: node.IsLeaf ? !!node.IsChecked : ticked === ls.length && ls.length > 0,
        'data-id': String(node.Id),
        onchange: (e) => {
            for (const l of ls) l.IsChecked = e.target.checked;
            syncGroups(tree);
            dirty = true;
            redraw(`.tree input[data-id="${String(node.Id)}"]`);
        },
    });
    box.indeterminate = !node.IsLeaf && ticked > 0 && ticked < ls.length;
    const label = el('label', {}, box, ' ', itemName(node),
        node.IsLeaf ? el('span', { class: 'muted' }, ` (${node.CodePattern})`) : el('span', { class: 'muted' }, ` ${ticked}/${ls.length}`));
    return el('li', {}, label, node.IsLeaf ? null : el('ul', {}, (node.children ?? []).map((c) => renderNode(c, redraw))));
}

// `focus` names the control that had the focus, so a redraw keeps the
// keyboard user's place.
export async function renderItems(root, reload = true, focus = null) {
    const shown = await renderView(root, async () => {
        if (reload && !dirty) {
            const [data, planned] = await Promise.all([get('/get_items'), fetchPlan()]);
            // Ticks made while the tree was on its way are the operator's.
            if (!dirty) { tree = Array.isArray(data) ? data : []; plan = planned; }
        }
        return buildItems(root);
    });
    if (shown && focus) root.querySelector(focus)?.focus();
}

function buildItems(root) {
    const redraw = (sel) => renderItems(root, false, sel);
    const all = tree.flatMap(leaves);
    const count = all.filter((l) => l.IsChecked).length;
    const setAll = (v) => { for (const l of all) l.IsChecked = v; syncGroups(tree); dirty = true; redraw(v ? '#tick-all' : '#untick-all'); };
    return [
        el('h2', {}, t('tab_items')),
        el('p', { id: 'items-count' }, t('items_count', { checked: count, total: all.length })),
        el('div', { class: 'row' },
            el('button', { type: 'button', id: 'tick-all', onclick: () => setAll(true) }, t('tick_all')),
            el('button', { type: 'button', id: 'untick-all', onclick: () => setAll(false) }, t('untick_all')),
            lockable(el('button', { type: 'button', class: 'primary', id: 'save-items',
                onclick: async () => {
                    const answer = report(await post('/save_items', tree));
                    if (answer?.status !== 'error') { dirty = false; plan = await fetchPlan(); redraw('#save-items'); }
                } }, t('save'))),
            dirty ? el('span', { id: 'items-unsaved', class: 'warn' }, t('unsaved')) : null),
        dirty ? null : leftOutNote(plan, 'items-left-out', 'left_out_hint'),
        tree.length ? el('div', { class: 'tree' }, el('ul', {}, tree.map((n) => renderNode(n, redraw))))
            : el('p', {}, tr('messages.cannot_load_test_items'))].filter(Boolean);
}

// An import or a reset replaces the tree on the server; local ticks give way.
export function forgetItemEdits() { dirty = false; }
