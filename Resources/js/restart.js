// What the station tells after a restart: the test a crash cut short, with
// the offer to go on from its step or to start again, and the project files
// it could not read and kept aside. Each notice is built whole and carries
// data-ready once shown.
import { state, t, tr, el, get, post, report, notice, renderView } from './core.js';

// The settings a resume compares, by the label the settings view gives them.
const SETTING_LABELS = {
    protocol: 'protocol', data_rate: 'data_rate', pair1_1_select: 'pair1_1', pair2_1_select: 'pair2_1',
    pair1_2_select: 'pair1_2', pair2_2_select: 'pair2_2', pair1_d_plus: 'pair1_dp', pair1_d_minus: 'pair1_dn',
    pair2_d_plus: 'pair2_dp', pair2_d_minus: 'pair2_dn', signal_d_diff: 'signal_diff',
    linearity_test_method: 'linearity_method', repeat_count: 'repeat_count', items: 'tab_items',
};
// Hints for the files whose loss the operator notices first.
const SET_ASIDE_HINTS = {
    'project/config/config.json': 'set_aside_config',
    'project/config/test_results_cache.json': 'set_aside_cache',
    'project/config/items.json': 'set_aside_items',
};

// The run view's own ways to take an answer and to start a test.
let run = { apply: () => {}, start: async () => {} };
export function setRunActions(actions) { run = actions; }

let interrupted = null;
let drawn = false;
let busy = false;

function interruptedNodes() {
    if (!interrupted) return [];
    const i = interrupted;
    const act = (fn) => async () => {
        if (busy) return;
        busy = true;
        drawInterrupted();
        try {
            await fn();
        } catch { /* the notice line says what failed */ } finally {
            busy = false;
            drawInterrupted();
        }
    };
    return [
        el('strong', {}, t('interrupted_title')),
        el('p', { id: 'interrupted-where' }, t('interrupted_where', {
            step: i.step, steps: i.total_steps, patterns: (i.code_patterns ?? []).join(', '),
            trial: i.trial, trials: i.trials, started: i.started_at || '—',
        })),
        el('div', { class: 'row' },
            el('button', { type: 'button', class: 'primary', 'data-action': 'resume', disabled: busy, onclick: act(resume) },
                t('interrupted_resume', { step: i.step })),
            el('button', { type: 'button', 'data-action': 'restart', disabled: busy, onclick: act(startAgain) },
                t('interrupted_restart'))),
    ];
}

export function redrawInterrupted() { if (drawn) drawInterrupted(); }

function drawInterrupted() {
    const root = document.getElementById('interrupted-notice');
    if (!root) return;
    root.hidden = !interrupted;
    renderView(root, async () => interruptedNodes());
}

// Every snapshot the page takes in says whether a test waits to go on.
export function showInterrupted(summary) {
    const next = summary ?? null;
    if (drawn && JSON.stringify(next) === JSON.stringify(interrupted)) return;
    // The last notice was about the test the station lost.
    if (next && !interrupted) notice('');
    interrupted = next;
    drawn = true;
    drawInterrupted();
}

async function resume() {
    const answer = await post('/resume_test', {});
    if (answer?.status === 'error' && Array.isArray(answer.changed)) {
        const names = answer.changed.map((k) => (SETTING_LABELS[k] ? t(SETTING_LABELS[k]) : k));
        notice(t('resume_changed', { settings: names.join(', ') }), 'error');
        return;
    }
    run.apply(report(answer));
    if (answer?.status !== 'error') document.getElementById('tab-run')?.click();
}

async function startAgain() {
    document.getElementById('tab-run')?.click();
    await run.start();
}

// A lost configuration took the operator's language with it, so its notice
// is given in English as well.
function textIn(lang, key, vars = {}) {
    let text = state.texts.page?.[key]?.[lang];
    if (typeof text !== 'string') return tr(`page.${key}`, vars);
    for (const [k, v] of Object.entries(vars)) text = text.replaceAll(`{${k}}`, String(v));
    return text;
}

export async function showSetAside() {
    const root = document.getElementById('set-aside-notice');
    if (!root) return;
    const answer = await get('/api/set_aside_files').catch(() => null);
    const files = Array.isArray(answer?.files) ? answer.files : [];
    const langs = state.lang !== 'en' && files.some((f) => f.file === 'project/config/config.json') ? ['zh', 'en'] : [state.lang];
    const lines = (key, vars) => langs.map((lang) => el('p', { lang }, textIn(lang, key, vars)));
    const dismiss = async () => {
        await post('/api/set_aside_files_seen', {}).catch(() => null);
        root.hidden = true;
        await renderView(root, async () => []);
    };
    root.hidden = files.length === 0;
    await renderView(root, async () => (files.length === 0 ? [] : [
        ...langs.map((lang) => el('p', { lang }, el('strong', {}, textIn(lang, 'set_aside_title')))),
        el('ul', { id: 'set-aside-list' }, files.map((f) => el('li', { 'data-file': f.file },
            lines('set_aside_file', { file: f.file, why: f.why, kept_as: f.kept_as }),
            SET_ASIDE_HINTS[f.file] ? lines(SET_ASIDE_HINTS[f.file]) : null))),
        el('div', { class: 'row' }, el('button', { type: 'button', 'data-action': 'dismiss', onclick: dismiss },
            langs.map((lang) => textIn(lang, 'set_aside_dismiss')).join(' / '))),
    ]));
}
