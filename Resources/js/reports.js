import { state, t, el, get, post, report } from './core.js';
import { selection } from './results.js';

// What an export holds of an item: the trials ticked under Results, else all.
function trialText(r) {
    const k = selection[r.test_id]?.size ?? 0;
    return k ? t('report_trials_some', { k, n: r.test_count }) : t('report_trials_all', { n: r.test_count });
}

export async function renderReports(root) {
    const settings = (await get('/get_report_settings')) ?? {};
    const results = (await get('/get_test_results')) ?? [];
    const comment = el('textarea', { id: 'report-comment', rows: '3', cols: '60' }, settings.comment ?? '');
    const format = el('select', { id: 'report-format' }, ['html', 'pdf'].map((f) => el('option', { value: f, selected: settings.format === f }, f.toUpperCase())));
    const path = el('input', { type: 'text', id: 'report-path', value: settings.path ?? '', size: '50' });
    const chosen = new Set(results.map((r) => r.test_id));
    const save = async () => report(await post('/save_report_settings', { ...settings, comment: comment.value, format: format.value, path: path.value }));
    root.replaceChildren(
        el('h2', {}, t('tab_reports')),
        el('label', { class: 'field', for: 'report-comment' }, t('comment')), comment,
        el('div', { class: 'row' }, el('label', { for: 'report-format' }, t('format')), format,
            el('label', { for: 'report-path' }, t('path')), path,
            el('button', { type: 'button', id: 'report-browse', onclick: async () => {
                const a = await post('/browse_save_file', { format: format.value, default_filename: 'report', allow_both_formats: true });
                if (a?.status === 'success') { path.value = a.path; return; }
                report(a);
                if (a?.dialog_unavailable) path.focus();
            } }, t('browse'))),
        el('fieldset', {}, el('legend', {}, t('report_items')),
            results.length ? results.map((r) => el('label', { class: 'field check' },
                el('input', { type: 'checkbox', checked: true, 'data-report-item': r.test_id,
                    onchange: (e) => { e.target.checked ? chosen.add(r.test_id) : chosen.delete(r.test_id); } }),
                el('span', {}, r.test_name, ' ', el('span', { class: 'muted' }, `(${trialText(r)})`)))) : el('p', {}, t('no_results'))),
        el('p', { class: 'muted' }, t('report_export_hint')),
        el('div', { class: 'row' },
            el('button', { type: 'button', onclick: save }, t('save')),
            el('button', { type: 'button', id: 'report-view', onclick: async () => report(await post('/api/view_report', { format: format.value, path: path.value })) }, t('view_report')),
            el('button', { type: 'button', class: 'primary', id: 'report-export', onclick: async () => {
                const selected_data = {};
                for (const id of chosen) selected_data[id] = { selected_trials: [...(selection[id] ?? [])] };
                report(await post('/api/save_report', { format: format.value, path: path.value, selected_data }));
            } }, t('export_report')),
            el('button', { type: 'button', id: 'open-scope', onclick: async () => report(await post('/api/open_scope', { scope_ip: state.config.scope_ip ?? '' })) }, t('open_scope'))));
}
