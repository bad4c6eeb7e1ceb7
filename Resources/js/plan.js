// The test a start would run, as the server plans it from the stored items
// and settings: its steps, and every ticked item it leaves out with why.
import { t, tr, tn, el, get, pairItemName } from './core.js';

export const fetchPlan = () => get('/get_test_plan').catch(() => null);

function reasonText(item, plan) {
    const groups = (plan.capture_groups ?? []).map((g) => g.join('+')).join(', ') || '—';
    return t(`left_out_${item.reason}`, { pair: item.pair ?? '', groups, pattern: item.code_pattern ?? '' });
}

// One line per item left out: its pair, its name and the reason.
export function leftOutList(plan, id) {
    return el('ul', { id, class: 'left-out' }, (plan.left_out ?? []).map((item) =>
        el('li', { 'data-item': item.id }, `${pairItemName(item.pair, item.name || item.id)} — ${reasonText(item, plan)}`)));
}

// The note a view shows while ticked items are left out; null when none are.
export function leftOutNote(plan, id, hintKey) {
    const n = plan?.left_out?.length ?? 0;
    if (!n) return null;
    return el('div', { class: 'left-out-note', id, role: 'status' },
        el('p', { class: 'warn' }, tn('left_out_note', n)), leftOutList(plan, `${id}-list`),
        hintKey ? el('p', { class: 'muted' }, t(hintKey)) : null);
}

const equipment = (names) => (names ?? []).map((n) => tr(`messages.${n}`)).join(t('list_separator'));

// The plan for the dialog before a start: the steps in order with their
// fixture area and equipment, then what is left out.
export function planNodes(plan) {
    const steps = plan.steps ?? [];
    const nodes = [el('p', { id: 'plan-summary' },
        t('plan_summary', { steps: tn('count_steps', steps.length), items: tn('count_items', plan.items_in_test ?? 0) })),
    el('ol', { id: 'plan-steps' }, steps.map((s) =>
        el('li', {}, `${s.code_patterns.join(' + ')} — ${s.fixture_area} — ${equipment(s.equipment)}`)))];
    const n = plan.left_out?.length ?? 0;
    if (n) nodes.push(el('p', { class: 'warn', role: 'alert' }, tn('left_out_note', n)), leftOutList(plan, 'plan-left-out'),
        el('p', { class: 'muted' }, t('left_out_hint')));
    return nodes;
}
