import { state, t, el, get, post, report, confirmBox, lockable, renderView } from './core.js';
import { forgetItemEdits } from './items.js';

export function renderProject(root) {
    return renderView(root, () => buildProject());
}

function buildProject() {
    // Import and reset replace the project under a running test; they wait.
    // Export and import take a typed folder, for a station without a
    // desktop dialog; empty, the dialog asks.
    const action = (id, key, hint, route, confirmKey, after, lock = !!after, typed = false) => {
        const folder = typed ? el('input', { type: 'text', id: `${id}-path`, size: '40', placeholder: t('project_path'),
            'aria-label': t('project_path') }) : null;
        return el('div', { class: 'project-action' },
            (lock ? lockable : (x) => x)(el('button', {
                type: 'button', id, 'aria-describedby': `${id}-hint`, class: confirmKey ? 'danger' : '',
                onclick: async () => {
                    if (confirmKey && !(await confirmBox(t(confirmKey)))) return;
                    const answer = await post(route, folder ? { path: folder.value.trim() } : {});
                    // The other views show the new configuration by the time the answer is read.
                    if (answer?.status === 'success' && after) await after();
                    report(answer);
                    if (answer?.dialog_unavailable) folder?.focus();
                },
            }, t(key))),
            el('div', {}, folder, el('p', { id: `${id}-hint`, class: 'muted' }, t(hint))));
    };
    // An import or a reset replaces the configuration the other views show.
    const reload = async () => { state.config = (await get('/get_config')) ?? state.config; forgetItemEdits(); };
    return [
        el('h2', {}, t('tab_project')),
        action('project-export', 'export_project', 'project_export_hint', '/api/export_project', null, null, false, true),
        action('project-import', 'import_project', 'project_import_hint', '/api/import_project', 'confirm_import', reload, true, true),
        action('project-reset', 'reset_project', 'project_reset_hint', '/api/reset_project', 'confirm_reset', reload),
        // The page may miss the shutdown push; the answer says it as well.
        action('shutdown', 'shutdown', 'project_shutdown_hint', '/shutdown', 'confirm_shutdown', () => { state.stopping = true; }, false)];
}
