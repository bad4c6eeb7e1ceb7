import { t, el, post, report, confirmBox } from './core.js';

export async function renderProject(root) {
    const action = (id, key, route, confirmKey) => el('button', {
        type: 'button', id,
        onclick: async () => {
            if (confirmKey && !(await confirmBox(t(confirmKey)))) return;
            report(await post(route, {}));
        },
    }, t(key));
    root.replaceChildren(
        el('h2', {}, t('tab_project')),
        el('div', { class: 'row' },
            action('project-export', 'export_project', '/api/export_project'),
            action('project-import', 'import_project', '/api/import_project', 'confirm_import'),
            action('project-reset', 'reset_project', '/api/reset_project', 'confirm_reset'),
            action('shutdown', 'shutdown', '/shutdown', 'confirm_shutdown')));
}
