// The live channel as the operator sees it. Every way it can be down (its
// client script missing, refused by the station, lost) goes through
// liveChannelDown: the banner says so, and meanwhile the page asks the
// station for the test state every few seconds, so a test can still be
// driven from here.
import { state, t } from './core.js';
import { setSnapshot } from './run.js';

const POLL_MS = 2000;
const BACK_SHOWN_MS = 3000;
let poller = null;
let lastPolled = '';

function showBanner(text, kind) {
    const banner = document.getElementById('connection-notice');
    banner.textContent = text;
    banner.className = kind;
    banner.hidden = false;
}

// The snapshot as pushes would bring it; an unchanged one is not drawn again.
async function pollSnapshot() {
    try {
        const r = await fetch('/load_run_data', { cache: 'no-store' });
        if (!r.ok) return;
        const text = await r.text();
        if (text === lastPolled || poller === null) return;
        lastPolled = text;
        setSnapshot(JSON.parse(text));
    } catch { /* the banner already says why nothing comes */ }
}

function stopPolling() {
    clearInterval(poller);
    poller = null;
    lastPolled = '';
}

// reason: 'missing', 'refused' or 'lost'.
export function liveChannelDown(reason) {
    if (state.stopping) return;
    state.live = false;
    showBanner(reason === 'lost' ? t('connection_lost') : t(`live_${reason}`, { seconds: POLL_MS / 1000 }), '');
    if (poller === null) {
        poller = setInterval(pollSnapshot, POLL_MS);
        pollSnapshot();
    }
}

export function liveChannelUp() {
    const wasDown = state.live === false;
    state.live = true;
    stopPolling();
    if (!wasDown) return;
    showBanner(t('connection_back'), 'back');
    setTimeout(() => {
        if (state.live && !state.stopping) document.getElementById('connection-notice').hidden = true;
    }, BACK_SHOWN_MS);
}

// The station announced its end, or has ended: nothing will answer again.
export function stationEnding(ended) {
    stopPolling();
    showBanner(t(ended ? 'station_stopped' : 'station_stopping'), 'stopped');
}
