import { state, t, tn, tr, el, get, post, report, notice, renderView, resultName } from './core.js';
import { selection } from './results.js';

// The report opens as a page of the station, in a browser as in the desktop
// window (which hands it to the system's browser).
const REPORT_URL = '/report/Report.html';
export async function openReport() {
    const found = await fetch(REPORT_URL, { method: 'HEAD', cache: 'no-store' }).catch(() => null);
    if (!found?.ok) { notice(tr('messages.report_not_found'), 'error'); return; }
    window.open(REPORT_URL, '_blank', 'noopener');
    notice(t('report_opened'), 'ok');
}

// The device under test as the report's header names it; empty ones are left out there.
export const DEVICE_FIELDS = ['dut_name', 'dut_serial', 'dut_revision', 'operator', 'lab', 'dut_notes'];

// What an export holds of an item: the trials ticked under Results, else all.
function trialText(r) {
    const k = selection[r.test_id]?.size ?? 0;
    return k ? t('report_trials_some', { k, n: r.test_count }) : tn('report_trials_all', r.test_count);
}

// Fields typed in and not yet saved: new results then wait to be shown, so
// the push that announces them never throws the typing away.
let edited = false;
let refreshWaiting = false;
const unticked = new Set(); // items left out of the export; kept across redraws

export function refreshReports(root) {
    if (edited) refreshWaiting = true;
    else renderReports(root);
}

export function renderReports(root) {
    edited = false;
    refreshWaiting = false;
    return renderView(root, async () => {
        const settings = (await get('/get_report_settings')) ?? {};
        const results = (await get('/get_test_results')) ?? [];
        // Typing began while a pushed refresh was on its way: the typing stays.
        if (edited) { refreshWaiting = true; return null; }
        return buildReports(root, settings, results);
    });
}

function buildReports(root, settings, results) {
    const comment = el('textarea', { id: 'report-comment', rows: '3', cols: '60' }, settings.comment ?? '');
    const device = Object.fromEntries(DEVICE_FIELDS.map((k) => [k, k === 'dut_notes'
        ? el('textarea', { id: `report-${k}`, rows: '2' }, settings[k] ?? '')
        : el('input', { type: 'text', id: `report-${k}`, value: settings[k] ?? '' })]));
    const format = el('select', { id: 'report-format' }, ['html', 'pdf'].map((f) => el('option', { value: f, selected: settings.format === f }, f.toUpperCase())));
    const path = el('input', { type: 'text', id: 'report-path', value: settings.path ?? '', size: '50' });
    const chosen = new Set(results.map((r) => r.test_id).filter((id) => !unticked.has(id)));
    const boxes = [];
    // What is on screen is what the report carries: export and view save it first.
    const onScreen = () => ({ ...settings, comment: comment.value, format: format.value, path: path.value,
        ...Object.fromEntries(DEVICE_FIELDS.map((k) => [k, device[k].value])) });
    // Once saved, what is typed is on the server: results that came
    // meanwhile can be shown.
    const keep = async (quiet) => {
        const answer = await post('/save_report_settings', onScreen());
        if (!quiet || answer?.status === 'error') report(answer);
        const saved = answer?.status !== 'error';
        if (saved) edited = false;
        return saved;
    };
    const showWaiting = () => { if (refreshWaiting && !edited) renderReports(root); };
    for (const field of [comment, format, path, ...Object.values(device)]) field.addEventListener('input', () => { edited = true; });
    const tick = (id, on) => {
        if (on) { chosen.add(id); unticked.delete(id); } else { chosen.delete(id); unticked.add(id); }
    };
    const tickAll = (on) => {
        for (const box of boxes) { box.checked = on; tick(box.dataset.reportItem, on); }
    };
    return [
        el('h2', {}, t('tab_reports')),
        el('fieldset', {}, el('legend', {}, t('report_device')),
            el('div', { class: 'grid' }, DEVICE_FIELDS.map((k) => el('div', { class: 'field' },
                el('label', { for: `report-${k}` }, t(`report_${k}`)), device[k]))),
            el('p', { class: 'muted' }, t('report_device_hint'))),
        el('label', { class: 'field', for: 'report-comment' }, t('comment')), comment,
        el('div', { class: 'row' }, el('label', { for: 'report-format' }, t('format')), format,
            el('label', { for: 'report-path' }, t('path')), path,
            el('button', { type: 'button', id: 'report-browse', onclick: async () => {
                const a = await post('/browse_save_file', { format: format.value, default_filename: 'report', allow_both_formats: true });
                if (a?.status === 'success') { path.value = a.path; edited = true; return; }
                report(a);
                if (a?.dialog_unavailable) path.focus();
            } }, t('browse'))),
        el('fieldset', {}, el('legend', {}, t('report_items')),
            results.length ? [
                el('div', { class: 'row' },
                    el('button', { type: 'button', id: 'report-select-all', onclick: () => tickAll(true) }, t('select_all')),
                    el('button', { type: 'button', id: 'report-select-none', onclick: () => tickAll(false) }, t('select_none'))),
                el('ul', { class: 'report-items' }, results.map((r) => {
                    const box = el('input', { type: 'checkbox', checked: chosen.has(r.test_id), 'data-report-item': r.test_id,
                        onchange: (e) => tick(r.test_id, e.target.checked) });
                    boxes.push(box);
                    return el('li', {}, el('label', { class: 'field check' }, box,
                        el('span', { class: `verdict ${r.status}`, 'data-verdict': r.status }, r.status),
                        el('span', {}, resultName(r.test_name), ' ', el('span', { class: 'muted' }, `(${trialText(r)})`))));
                }))] : el('p', {}, t('no_results'))),
        el('p', { class: 'muted' }, t('report_export_hint')),
        el('div', { class: 'row' },
            el('button', { type: 'button', id: 'report-save', onclick: async () => { await keep(false); showWaiting(); } }, t('save')),
            el('button', { type: 'button', id: 'report-view', onclick: async () => {
                if (await keep(true)) await openReport();
                showWaiting();
            } }, t('view_report')),
            el('button', { type: 'button', class: 'primary', id: 'report-export', onclick: async () => {
                if (!(await keep(true))) return;
                const selected_data = {};
                for (const id of chosen) selected_data[id] = { selected_trials: [...(selection[id] ?? [])] };
                report(await post('/api/save_report', { format: format.value, path: path.value, selected_data }));
                showWaiting();
            } }, t('export_report')),
            el('button', { type: 'button', id: 'open-scope', onclick: async () => report(await post('/api/open_scope', { scope_ip: state.config.scope_ip ?? '' })) }, t('open_scope')))];
}
