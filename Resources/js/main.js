import { state, t, tn, get, loadTexts, notice, renderPending } from './core.js';
import { renderSettings, saveConfig } from './settings.js';
import { renderItems } from './items.js';
import { renderRun, setSnapshot, setStats, onProgress, onStepDone, calibrationDialogs, disturberDialog } from './run.js';
import { renderOffline, onAnalysisProgress } from './offline.js';
import { renderResults } from './results.js';
import { renderReports, refreshReports } from './reports.js';
import { renderProject } from './project.js';
import { liveChannelDown, liveChannelUp, stationEnding } from './live.js';
import { showSetAside, redrawInterrupted } from './restart.js';

const VIEWS = {
    settings: renderSettings, items: renderItems, run: renderRun, offline: renderOffline,
    results: renderResults, reports: renderReports, project: renderProject,
};
let current = 'settings';

function applyTexts() {
    document.documentElement.lang = state.lang === 'en' ? 'en' : 'zh-CN';
    for (const node of document.querySelectorAll('[data-t]')) node.textContent = t(node.dataset.t);
    document.getElementById('language').value = state.lang;
    // The operator's guide in the page's language.
    const guide = document.getElementById('guide');
    guide.href = `/Resources/Help/${state.lang === 'en' ? 'index_en.html' : 'index.html'}`;
    guide.hreflang = state.lang === 'en' ? 'en' : 'zh';
    document.getElementById('version').textContent = state.version ? `${t('version')} ${state.version}` : '';
}

async function show(view) {
    if (view !== current) notice('');
    current = view;
    for (const tab of document.querySelectorAll('[role=tab]')) {
        const on = tab.dataset.view === view;
        tab.setAttribute('aria-selected', String(on));
        tab.tabIndex = on ? 0 : -1;
        document.getElementById(tab.getAttribute('aria-controls')).hidden = !on;
    }
    const root = document.getElementById(`view-${view}`);
    renderPending(root);
    await VIEWS[view](root);
}

function connectSocket() {
    if (!window.io) { liveChannelDown('missing'); return; }
    const socket = window.io({ transports: ['websocket', 'polling'] });
    state.socket = socket;
    socket.on('connect', liveChannelUp);
    socket.on('connect_error', () => {
        // An inactive socket was turned away and will not try again by itself.
        liveChannelDown(socket.active ? 'lost' : 'refused');
    });
    socket.on('disconnect', () => {
        if (!state.stopping) { liveChannelDown('lost'); return; }
        // After a shutdown the station does not come back by itself: the
        // page stops trying and says so.
        socket.io.reconnection(false);
        stationEnding(true);
    });
    socket.on('ui_status_update', setSnapshot);
    socket.on('ui_data_updated', setSnapshot);
    socket.on('test_stats_updated', (p) => setStats(p.test_stats));
    socket.on('save_progress_update', onProgress);
    socket.on('test_items_ready', (p) => notice(p.items_count === undefined ? p.message
        : t('items_ready', { items: tn('count_items', p.items_count), steps: tn('count_steps', p.patterns_count ?? 0) }), 'ok',
        { background: true }));
    socket.on('current_test_completed', onStepDone);
    socket.on('test_completed', () => notice(t('run_test_done'), 'ok'));
    socket.on('test_results_updated', () => {
        if (current === 'results') renderResults(document.getElementById('view-results'));
        else if (current === 'reports') refreshReports(document.getElementById('view-reports'));
    });
    socket.on('show_calibration_dialogs', (p) => calibrationDialogs(p).catch(() => {}));
    socket.on('show_interference_amplitude_dialog', (p) => disturberDialog(p).catch(() => {}));
    socket.on('analysis_progress', onAnalysisProgress);
    socket.on('app_shutdown', () => {
        state.stopping = true;
        stationEnding(false);
    });
}

async function start() {
    await loadTexts();
    state.lang = state.config.language === 'en' ? 'en' : 'zh';
    applyTexts();
    const tabs = [...document.querySelectorAll('[role=tab]')];
    for (const tab of tabs) {
        tab.addEventListener('click', () => show(tab.dataset.view));
        tab.addEventListener('keydown', (e) => {
            const i = tabs.indexOf(tab);
            const next = e.key === 'ArrowRight' ? tabs[(i + 1) % tabs.length] : e.key === 'ArrowLeft' ? tabs[(i + tabs.length - 1) % tabs.length] : null;
            if (next) { next.focus(); next.click(); }
        });
    }
    document.getElementById('language').addEventListener('change', async (e) => {
        const answer = await saveConfig({ ...state.config, language: e.target.value }).catch(() => null);
        if (answer?.status === 'error' || !answer) return;
        state.lang = state.config.language === 'en' ? 'en' : 'zh';
        await loadTexts();
        // The lang attribute flips last, once the view is drawn in the new language.
        await show(current);
        redrawInterrupted();
        applyTexts();
    });
    get('/api/get_version').then((v) => { state.version = v.version; applyTexts(); }).catch(() => {});
    connectSocket();
    // A page opened while a test runs shows the test, not the settings.
    const run = await get('/load_run_data').catch(() => null);
    await show(run?.ui?.current_step ? 'run' : 'settings');
    await showSetAside();
    const startup = await get('/api/check_startup_results').catch(() => null);
    if (startup?.has_results) notice(t('startup_results'), 'ok');
}

start();
