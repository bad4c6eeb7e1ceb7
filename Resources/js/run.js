import { state, t, tr, tn, el, get, post, report, ask, notice, setLocked, renderView, pairItemName } from './core.js';
import { planNodes } from './plan.js';
import { openReport } from './reports.js';
import { showInterrupted, setRunActions } from './restart.js';

let snapshot = null;
let root = null;
let shown = 0; // percentage the bar shows; it never moves back within a save
let target = 0;
let progressMessage = '';
let timer = null;
// A save of this station is under way: its button waits. Set by a click,
// cleared when the save ends (progress 100, or 0 with its reason) and taken
// from each pushed snapshot, which knows.
let saveRunning = false;
// What the station is busy with on the step (the snapshot's and the pushes'
// `busy`), and when it was told, so the time left counts down between pushes.
let busy = null;
let busyAt = 0;
let busyTimer = null;
// The step shown ("pattern#trial"); when it changes the bar starts over, and
// the "done" that follows a change belongs to the save before it.
let stepKey = null;
let freshStep = false;
// The last save failure announced, so each is announced once.
let failureShown = '';

const ICONS = { warning: '⚠', info: 'ℹ', swap: '⇄', settings: '⚙', plug: '⊕' };

export function progressLabel(message) {
    if (!message) return '';
    if (message.startsWith('error_send_scpi_save_')) return `${t('progress.error_send_scpi_save_')}${message.slice(21)}`;
    if (message.startsWith('processing_failed_')) return `${t('progress.processing_failed_')}${message.slice(18)}`;
    const key = `page.progress.${message}`;
    const text = tr(key);
    if (text !== key) return text;
    const runKey = `run_test.${message}`;
    const runText = tr(runKey);
    return runText !== runKey ? runText : message;
}

function setBusy(next) {
    busy = next ?? null;
    busyAt = performance.now();
    clearInterval(busyTimer);
    if (busy?.time_left_s !== undefined) busyTimer = setInterval(drawProgress, 1000);
}

export function onProgress({ percentage, message, busy: told }) {
    const p = Math.max(0, Math.min(100, Number(percentage) || 0));
    setBusy(p > 0 && p < 100 ? told : null);
    const ended = p === 100 || (p === 0 && message !== 'start_processing' && message !== 'WebSocket连接测试');
    if (ended && saveRunning) { saveRunning = false; draw(); }
    if (freshStep && p === 100) { freshStep = false; return; }
    freshStep = false;
    // A save starting over (0) resets; otherwise only forward.
    if (p === 0) { shown = 0; target = 0; } else target = Math.max(target, p);
    progressMessage = message ?? '';
    clearInterval(timer);
    timer = setInterval(() => {
        if (shown < target) shown = Math.min(target, shown + 1);
        else clearInterval(timer);
        drawProgress();
    }, 20);
    drawProgress();
}

function drawProgress() {
    const bar = document.getElementById('save-progress');
    if (!bar) return;
    bar.value = shown;
    // Translated at each draw, so a change of language reaches it. A failed
    // save is told by its notice above; the bar does not say it a third time.
    const told = shown === 0 && snapshot?.ui?.save_failure;
    document.getElementById('save-progress-text').textContent = told ? '0%' : `${shown}% ${progressLabel(progressMessage)}`;
    // The busy line follows the pushes between snapshots, its time counting down.
    const line = document.getElementById('run-busy');
    if (line && busy) line.textContent = busyText(busy, (performance.now() - busyAt) / 1000);
}

// The overlap question for a start or an offline analysis. Items are named
// with their pair (the cached name alone is the same for all four pairs);
// the first, focused answer is the one that loses nothing. Closing the
// dialog counts as cancel, so the server says that nothing started.
export async function askOverlap(answer) {
    const overlapping = answer.overlapping_items ?? [];
    const tree = await get('/get_items').catch(() => []);
    const pairOf = new Map();
    const walk = (nodes) => { for (const n of nodes ?? []) { if (n.children?.length) walk(n.children); else pairOf.set(String(n.Id), n.Name); } };
    walk(Array.isArray(tree) ? tree : []);
    const label = (o) => {
        const pair = /^Pair ([A-D])$/.exec(pairOf.get(String(o.id)) ?? '');
        return pairItemName(pair?.[1], o.name ?? o.id);
    };
    const list = el('ul', { id: 'overlap-list' }, overlapping.map((o) =>
        el('li', {}, `${label(o)}: ${t('cached_trials', { n: o.cached_test_count ?? 0 })}`)));
    const body = [answer.message, list, ...(answer.plan ? planNodes(answer.plan) : [])];
    const choice = (await ask(tr('dialog_title.info'), body, overlapButtons())) ?? 'cancel';
    return { choice, overlapping_item_ids: overlapping.map((o) => o.id) };
}

// A start shows the operator the test first: its steps and what it leaves
// out, with the overlap question when ticked items have results already.
async function startWithOverlap() {
    let answer = await post('/start_test_with_overlap_check', { confirm_plan: true });
    if (answer?.status === 'confirm_plan') {
        const go = await ask(t('plan_title'), planNodes(answer), [['start', t('plan_start')], ['back', t('plan_back')]]);
        if (go !== 'start') { notice(t('plan_not_started'), 'info'); return; }
        answer = await post('/start_test_with_overlap_check', {});
    }
    if (answer?.status === 'overlap_detected') {
        apply(report(await post('/start_test_with_choice', await askOverlap(answer))));
        return;
    }
    apply(report(answer));
}

export function overlapButtons() {
    return [['append', t('overlap_append')], ['override', t('overlap_override')], ['skip', t('overlap_skip')], ['cancel', t('overlap_cancel')]];
}

const ACTIONS = {
    start: startWithOverlap,
    stop: async () => {
        const answer = report(await post('/stop_test', {}));
        apply(answer);
        if (answer?.status !== 'error') notice(t('run_stopped'), 'ok');
    },
    save: () => saveStep(),
    retry: () => saveStep('/retry_step'),
    trigger: async () => apply(report(await post('/single_trigger', {}))),
    open_calibration: () => calibrate('open'),
    short_calibration: () => calibrate('short'),
    load_calibration: () => calibrate('load'),
    results: () => document.getElementById('tab-results').click(),
    report: openReport,
};

// A calibration changes the step's pictures once all three are done.
async function calibrate(step) {
    const answer = report(await post(`/api/${step}_calibration`, {}));
    if (answer?.status !== 'error') apply(await get('/load_run_data'));
    return answer;
}

// A step's trial is done: another trial of it, or the next step. The server
// shows the next step before saying so and a repeat after.
let stepShownSinceSave = false;
export function onStepDone(p) {
    notice(stepShownSinceSave ? t('run_step_done', { remaining: tn('count_steps', p.remaining_patterns ?? 0) }) : t('run_repeat_next'), 'ok');
}

// The server answers at once and saves in the background. Its answer never
// marks a save as running: pushed events may already have ended it.
// `path`: /retry_step reopens the step's instruments and sends its set-up
// again first, on the same step.
async function saveStep(path = '/save_waveform') {
    if (saveRunning) return;
    saveRunning = true;
    stepShownSinceSave = false;
    onProgress({ percentage: 0, message: 'start_processing' });
    draw();
    let answer = null;
    const before = snapshotCount;
    try {
        answer = report(await post(path, {}));
    } finally {
        if (!answer?.ui?.current_step?.saving) saveRunning = false;
        // A save that ended before its answer came has pushed the newer state.
        if (answer?.ui && snapshotCount === before) apply(answer, false);
        else draw();
    }
}

// Counts the snapshots taken in; a load overtaken by a push is not applied.
let snapshotCount = 0;

function take(snap, fromServerState) {
    if (!snap?.ui) return;
    snapshot = snap;
    snapshotCount += 1;
    setLocked(snap.ui.ui_locked);
    // A test the station reports interrupted has no save running: what the
    // page shows of one belongs to a station that has gone.
    if (snap.ui.interrupted_test && (shown > 0 || saveRunning)) forgetProgress();
    showInterrupted(snap.ui.interrupted_test);
    const step = snap.ui.current_step;
    const key = step ? `${snap.ui.current_pattern}#${step.trial}` : null;
    if (key && key !== stepKey) {
        shown = 0;
        target = 0;
        progressMessage = '';
        freshStep = stepKey !== null;
    }
    stepKey = key;
    // Before a start (no step, no progress line) no save of the last test
    // belongs on the bar.
    if (!step && !snap.ui.progress?.test_progress && (shown > 0 || target > 0)) forgetProgress();
    announceFailure(snap.ui.save_failure);
    if (!fromServerState) return;
    const wasSaving = saveRunning;
    saveRunning = snap.ui.current_step?.saving === true;
    setBusy(snap.ui.busy);
    // Without the live channel no progress comes: a save that has ended
    // leaves no percentage behind that it never reached.
    if (wasSaving && !saveRunning && state.live === false) forgetProgress();
}

// Why a save stopped, then what the station or the instrument said of it
// (which instrument, at which address, on which command, in its own words).
function failureLines(f) {
    const labelled = f.reason && f.reason !== 'processing_failed_' && f.reason !== 'trial_not_stored';
    const reason = f.reason === 'error_send_scpi_save_' ? progressLabel(`error_send_scpi_save_${f.pattern ?? ''}`) : progressLabel(f.reason ?? '');
    const lines = [labelled ? t('failure_title', { reason }) : t('failure_title_plain')];
    if (f.detail) lines.push(f.detail);
    return lines;
}

// A failure comes to the notice as well, above anything that went well.
function announceFailure(f) {
    const key = f ? JSON.stringify(f) : '';
    if (key && key !== failureShown) notice(failureLines(f).slice(0, 2).join(' — '), 'error');
    failureShown = key;
}

function failureNodes(f) {
    if (!f) return null;
    const [title, ...rest] = failureLines(f);
    return el('div', { class: 'save-failure', id: 'run-failure', role: 'alert' },
        el('strong', {}, title), rest.map((line) => el('div', {}, line)), el('div', { class: 'muted' }, t('failure_way_on')));
}

// A step whose save failed can be taken again on new connections, next to
// Stop; the test stays on the step.
function withRetry(ui) {
    const buttons = ui.buttons ?? [];
    const stop = buttons.findIndex((b) => b.id === 'stop');
    if (!ui.save_failure || stop < 0 || ui.current_step?.saving) return buttons;
    return [...buttons.slice(0, stop), { id: 'retry', text: t('reconnect_retry') }, ...buttons.slice(stop)];
}

// What the station is busy with, which is also why Save waits: the phase,
// what the save does now (channel set 1/2, attempt 2/4) and the time the step
// and the test still take, `elapsedS` after the station said so.
export function busyText(busy, elapsedS = 0) {
    if (!busy) return '';
    const left = (s) => Math.max(0, Math.ceil(Number(s) - elapsedS));
    let text = t(`busy_${busy.phase}`, { pattern: busy.pattern ?? '',
        calibration: busy.calibration ? t(`calibration_${busy.calibration}`) : '' });
    if (busy.time_left_s !== undefined) text += t('busy_time_left', { s: left(busy.time_left_s) });
    const more = [];
    if (busy.activity && busy.activity !== busy.phase) {
        let label = t(`activity_${busy.activity}`);
        if (busy.parts) label += ` ${t(`activity_${busy.activity}_part`, { part: busy.part, parts: busy.parts })}`;
        more.push(label);
    }
    if (busy.test_time_left_s !== undefined) more.push(t('test_time_left', { s: left(busy.test_time_left_s) }));
    return more.length ? `${text} · ${more.join(' · ')}` : text;
}

function apply(snap, fromServerState = true, pushed = false) {
    take(snap, fromServerState);
    draw();
    // A route's answer may be older than a push that overtook it, so the
    // set-up it shows under way may be out already: the live channel's
    // answer comes after every earlier push.
    if (!pushed && snap?.ui?.busy?.phase === 'setup') state.socket?.emit('request_ui_status');
}

export function setSnapshot(snap) {
    stepShownSinceSave = true;
    apply(snap, true, true);
}

export function setStats(stats) {
    if (snapshot?.ui) snapshot.ui.test_stats = stats;
    draw();
}

// The server's one fixed Chinese progress text, in the page's language;
// without a comparison ("--") it says nothing and is not shown.
const WAVEFORM_PROGRESS = '波形比对进度';
function waveformProgress(text) {
    if (!text || /--\s*$/.test(text)) return '';
    return text.startsWith(WAVEFORM_PROGRESS) ? t('waveform_progress') + text.slice(WAVEFORM_PROGRESS.length) : text;
}

function channelText(c) {
    return c.differential ? t('channel_differential', c) : t('channel_pair', c);
}

function image(img, id) {
    if (!img?.visible) return null;
    return el('figure', {}, el('img', { src: img.src, alt: img.caption || t(id), id }), img.caption ? el('figcaption', {}, img.caption) : null);
}

function draw() {
    if (!root) return;
    // Pushed snapshots redraw the view; a keyboard user keeps the button in hand.
    const focused = root.contains(document.activeElement) ? document.activeElement.dataset.action : undefined;
    root.replaceChildren(...runNodes());
    if (focused) root.querySelector(`[data-action="${focused}"]`)?.focus();
    drawProgress();
}

function runNodes() {
    const ui = snapshot?.ui;
    if (!ui) return [el('h2', {}, t('tab_run')), el('p', {}, snapshot?.message ?? t('loading'))];
    const s = ui.test_stats ?? {};
    const hl = ui.connection_highlights;
    const saving = shown > 0 || (ui.buttons ?? []).some((b) => b.id === 'save');
    const busy = busyText(ui.busy);
    const waits = saveRunning || !!ui.busy;
    const comparison = waveformProgress(ui.progress?.waveform_progress ?? '');
    return [
        el('h2', {}, t('tab_run')),
        el('div', { class: 'run' },
            el('div', {},
                ui.current_pattern ? el('p', { class: 'pattern' }, t('current_pattern'), ': ', el('strong', {}, ui.current_pattern),
                    ui.current_step && ui.current_step.trials > 1
                        ? el('span', { class: 'trial', id: 'run-trial' }, ` · ${t('trial_of', { trial: ui.current_step.trial, trials: ui.current_step.trials })}`) : null) : null,
                // Re-cabling comes first; the buttons and the bar stay in
                // view above the longer instructions.
                (ui.alerts ?? []).map((a) => el('div', { class: `alert ${a.priority}`, role: 'alert', 'data-type': a.type },
                    el('span', { class: 'icon', 'data-icon': a.icon, 'aria-hidden': 'true' }, ICONS[a.icon] ?? '!'), a.message)),
                failureNodes(ui.save_failure),
                el('div', { class: 'row', id: 'run-buttons' }, withRetry(ui).map((b) => el('button', {
                    type: 'button', 'data-action': b.id, class: b.id === 'start' || b.id === 'save' || b.id === 'retry' ? 'primary' : b.id === 'stop' ? 'danger' : '',
                    // A running test or offline analysis locks the station: no
                    // second start; the running test's own buttons stay usable.
                    // Save waits while the station works, and says why.
                    disabled: (ui.ui_locked && b.id === 'start') || (waits && (b.id === 'save' || b.id === 'retry')),
                    'aria-busy': waits && b.id === 'save' ? 'true' : undefined,
                    'aria-describedby': busy && b.id === 'save' ? 'run-busy' : undefined,
                    title: busy && b.id === 'save' ? busy : undefined,
                    onclick: () => Promise.resolve().then(() => ACTIONS[b.id]?.()).catch(() => {}),
                }, b.text))),
                busy ? el('p', { id: 'run-busy', class: 'busy', role: 'status', 'data-phase': ui.busy.phase }, busy) : null,
                // The save bar matters only while a step can be saved or a save runs.
                saving ? el('div', { class: 'save-bar' }, el('label', { for: 'save-progress' }, t('save_progress')),
                    el('progress', { id: 'save-progress', max: '100', value: String(shown) }),
                    el('span', { id: 'save-progress-text', 'aria-live': 'polite' })) : null,
                (ui.progress?.test_progress || comparison) ? el('p', { class: 'progress-texts' },
                    ui.progress?.test_progress ? el('span', { id: 'test-progress' }, ui.progress.test_progress) : null,
                    comparison ? el('span', {}, comparison) : null) : null,
                el('div', { class: 'stats', id: 'run-stats' },
                    ['selected_items_total', 'completed_items_count', 'pass_count', 'fail_count', 'total_count']
                        .map((k) => el('div', {}, `${t(`stat_${k}`)}: ${s[k] ?? 0}`))),
                hl ? el('p', { class: 'highlight', id: 'run-highlight' }, t('highlight', { section: hl.section ?? '', pair: hl.pair ?? '—' }),
                    hl.channels?.length ? el('span', { id: 'run-channels' }, hl.channels.map(channelText).join(t('channel_separator'))) : null) : null,
                // With nothing to test the server sends no instructions; the
                // texts file says where the items are chosen.
                el('p', { id: 'run-steps' }, ui.steps
                    || (!ui.current_pattern && !(ui.buttons ?? []).some((b) => b.id === 'start') ? tr('no_items.steps') : ''))),
            el('div', {}, image(ui.images?.connection, 'connection_image'), image(ui.images?.waveform, 'waveform_image')))];
}

export async function renderRun(r) {
    root = r;
    const placed = await renderView(r, async () => {
        const before = snapshotCount;
        const snap = await get('/load_run_data');
        if (snapshotCount === before) take(snap, true);
        return runNodes();
    });
    if (placed) drawProgress();
}

// The three calibrations in turn, each confirmed by the operator; once all
// three are done the page shows the device pictures and saves the step.
export async function calibrationDialogs({ title, pattern_name }) {
    for (const step of ['open', 'short', 'load']) {
        const go = await ask(title, t(`calibration_${step}_prompt`, { pattern: pattern_name ?? '' }),
            [['yes', t(`calibration_${step}`)], ['no', tr('dialog_buttons.cancel')]]);
        if (go !== 'yes') return;
        const answer = report(await post(`/api/${step}_calibration`, {}));
        if (answer?.status === 'error') return;
    }
    apply(await get('/load_run_data'));
    const go = await ask(title, t('calibration_done_save', { pattern: pattern_name ?? '' }),
        [['yes', t('save')], ['no', tr('dialog_buttons.cancel')]]);
    if (go === 'yes') await saveStep();
}

export async function disturberDialog(p) {
    const lines = [p.message];
    if (p.ideal_voltage_mV !== undefined) lines.push(t('ideal_voltage', { v: p.ideal_voltage_mV }));
    // The level difference to a hundredth of a dB, as the message gives it.
    if (p.difference !== undefined) lines.push(t('difference', { v: Number.isFinite(p.difference) ? p.difference.toFixed(2) : p.difference }));
    await ask(p.title ?? tr('dialog_title.error'), lines, [['ok', tr('dialog_buttons.ok')]]);
    notice(p.message, 'error');
}

export function redrawRun() { draw(); }

// The bar shows no save: the one it showed has ended or gone with its station.
function forgetProgress() {
    clearInterval(timer);
    shown = 0;
    target = 0;
    progressMessage = '';
    saveRunning = false;
    drawProgress();
}

setRunActions({ apply: (answer) => apply(answer), start: startWithOverlap });
