// Shared page state: texts, language, route calls, notices and dialogs.
// The server writes the configuration into the page as data, not as a script.
const pageData = JSON.parse(document.getElementById('station-data')?.textContent || '{}');
// `live`: whether the live channel is up (null until it is first known).
export const state = { texts: {}, lang: 'zh', config: pageData.config ?? {}, socket: null, live: null, locked: false, stopping: false };

// Controls that change the project wait while a test or an offline analysis
// runs (the snapshot's ui_locked). `off()` says whether the control is off
// for reasons of its own, such as nothing chosen yet.
export function lockable(node, off = () => false) {
    node.dataset.lockable = '';
    node.lockOff = off;
    node.disabled = state.locked || off();
    return node;
}
export function refreshLock(node) { node.disabled = state.locked || node.lockOff(); }
export function setLocked(on) {
    state.locked = !!on;
    const banner = document.getElementById('lock-notice');
    if (banner) { banner.hidden = !state.locked; banner.textContent = t('locked'); }
    for (const node of document.querySelectorAll('[data-lockable]')) refreshLock(node);
}

export async function loadTexts() {
    const r = await fetch('/Resources/ui_texts.json', { cache: 'no-store' });
    state.texts = await r.json();
}

// A text of the definition file by path; page texts live under "page".
export function tr(path, vars = {}) {
    let node = state.texts;
    for (const part of path.split('.')) node = node?.[part];
    let text = typeof node === 'object' && node !== null ? (node[state.lang] ?? node.zh) : node;
    if (typeof text !== 'string') return path;
    for (const [k, v] of Object.entries(vars)) text = text.replaceAll(`{${k}}`, String(v));
    return text;
}
export const t = (key, vars) => tr(`page.${key}`, vars);

// A count in words: the text of `key_one` for one, of `key` otherwise.
export function tn(key, n, vars = {}) {
    const one = `page.${key}_one`;
    return n === 1 && tr(one) !== one ? tr(one, { n, ...vars }) : t(key, { n, ...vars });
}

// An item's name as the item tree shows it in the page's language; names
// without a translation stay as they are.
export function itemName(name) {
    const key = `page.item_names.${name}`;
    const text = tr(key);
    return text !== key ? text : name;
}

// An item of a pair ("线对 A · 发射时钟频率") in the page's language; without a
// pair the item's name alone.
export function pairItemName(pair, name) {
    return `${pair ? `${t('pair')} ${pair} · ` : ''}${itemName(name)}`;
}

// A result's name ("Pair A - Transmit Clock Frequency") in the page's language.
export function resultName(name) {
    const m = /^Pair ([A-D]) - (.+)$/.exec(String(name ?? ''));
    return m ? pairItemName(m[1], m[2]) : itemName(name);
}

// A view's content is built off-screen and put in place only once complete,
// so the operator never types into a form that is about to be replaced. A
// render overtaken by a later one of the same view is dropped. The view's
// section then carries data-ready, its "shown and usable" mark. A build
// that answers null keeps what is shown. Answers whether this render's
// content is the one shown.
const renderTokens = new WeakMap();
export async function renderView(root, build) {
    const token = (renderTokens.get(root) ?? 0) + 1;
    renderTokens.set(root, token);
    let nodes;
    let failed = false;
    try {
        nodes = await build();
    } catch (e) {
        failed = true;
        // The view stays reachable and says what the server answered.
        nodes = [el('h2', {}, t(`tab_${root.id.replace(/^view-/, '')}`)), el('p', { class: 'error', role: 'alert' }, e.message)];
        if (renderTokens.get(root) === token) notice(e.message, 'error');
    }
    if (renderTokens.get(root) !== token || nodes === null) return false;
    root.replaceChildren(...nodes);
    root.inert = false;
    root.removeAttribute('aria-busy');
    root.dataset.ready = '';
    return !failed;
}

// A view asked for afresh: until its new content is in place, the old one
// is shown but takes no input, which would be lost with it.
export function renderPending(root) {
    delete root.dataset.ready;
    if (root.childElementCount === 0) return;
    root.inert = true;
    root.setAttribute('aria-busy', 'true');
}

// Element builder: el('button', {onclick, class}, 'text', child...)
export function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
        else if (k === 'class') node.className = v;
        else if (k in node && k !== 'list' && typeof v !== 'string') node[k] = v;
        else node.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children.flat()) if (c !== null && c !== undefined && c !== false)
        node.append(c instanceof Node ? c : String(c));
    return node;
}

// The few fixed Chinese messages of the server, in the page's language; the
// files and logs keep them as they are. Longest prefixes first.
const SERVER_TEXTS = [
    ['测试项目准备完成', 'server_items_ready'], ['开始分析...', 'server_analysis_started'], ['分析完成', 'server_analysis_done'],
    ['应用程序正在关闭...', 'station_stopping'], ['测试结果已更新', 'server_results_updated'],
    ['HTML和PDF报告生成成功', 'server_reports_written'], ['HTML报告生成成功，PDF报告生成失败', 'server_pdf_failed'],
    ['HTML报告文件不存在', 'server_html_missing'], ['生成报告失败: 没有勾选的测试项', 'server_nothing_ticked'],
];
const SERVER_PREFIXES = [
    [/^码型 (\S+) 分析失败: (.*)$/s, 'server_pattern_failed', ['pattern', 'message']],
    [/^(.*)不支持离线分析。$/s, 'server_droop_offline', ['names']],
    [/^启动分析失败: (.*)$/s, 'server_analysis_failed', ['message']],
    [/^分析失败: (.*)$/s, 'server_analysis_failed', ['message']],
    [/^报告生成失败: (.*)$/s, 'server_report_failed', ['message']],
    [/^HTML报告生成失败: (.*)$/s, 'server_report_failed', ['message']],
    [/^生成报告失败: (.*)$/s, 'server_report_failed', ['message']],
    [/^PDF转换失败: (.*)$/s, 'server_pdf_conversion_failed', ['message']],
    [/^PDF转换成功: (.*)$/s, 'server_pdf_written', ['path']],
];
export function serverText(message) {
    if (typeof message !== 'string' || state.lang === 'zh') return message;
    const fixed = SERVER_TEXTS.find(([zh]) => zh === message);
    if (fixed) return t(fixed[1]);
    for (const [re, key, names] of SERVER_PREFIXES) {
        const m = re.exec(message);
        // Lists the server joins with the Chinese enumeration comma read as English lists.
        if (m) return t(key, Object.fromEntries(names.map((n, i) => [n, serverText(m[i + 1].replace(/^未知错误$/, t('unknown_error')).replaceAll('、', ', '))])));
    }
    return message;
}

// A background notice (the station announcing something on its own) never
// hides the answer to what the operator just did.
const FOREGROUND_HOLD_MS = 5000;
let foregroundShownAt = -Infinity;
export function notice(text, kind = 'info', { background = false } = {}) {
    const now = Date.now();
    if (background && now - foregroundShownAt < FOREGROUND_HOLD_MS) return;
    // Nothing the station says by itself covers a failure the operator has
    // not yet acted on.
    if (background && document.getElementById('notice').className === 'error') return;
    if (!background) foregroundShownAt = now;
    const n = document.getElementById('notice');
    n.textContent = serverText(text) ?? '';
    n.className = kind;
}

// Route calls: the answer's own message is what the operator sees on failure.
export async function call(method, path, body) {
    let r;
    try {
        r = await fetch(path, method === 'GET' ? {} : {
            method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}),
        });
    } catch (e) {
        notice(`${t('request_failed')}: ${e.message}`, 'error');
        throw e;
    }
    let data = null;
    try { data = await r.json(); } catch { /* not JSON */ }
    if (!r.ok) {
        const msg = data?.message ?? `${t('request_failed')} ${path}: HTTP ${r.status}`;
        notice(msg, 'error');
        const err = new Error(msg);
        err.data = data;
        throw err;
    }
    return data;
}
export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body);

// Shows an operation answer: success quietly in the status line, errors loudly.
export function report(answer) {
    if (!answer || typeof answer !== 'object') return answer;
    if (answer.status === 'error') notice(answer.message ?? t('failed'), 'error');
    else if (answer.message) notice(answer.message, 'ok');
    return answer;
}

// Modal question; resolves with the id of the chosen button (null on Escape).
export function ask(title, body, buttons) {
    const dlg = document.getElementById('dialog');
    document.getElementById('dialog-title').textContent = title;
    const b = document.getElementById('dialog-body');
    b.replaceChildren(...(Array.isArray(body) ? body : [body]).map((x) => (x instanceof Node ? x : el('p', {}, x))));
    const row = document.getElementById('dialog-buttons');
    return new Promise((resolve) => {
        const done = (id) => { dlg.close(); resolve(id); };
        row.replaceChildren(...buttons.map(([id, text], i) =>
            el('button', { class: i === 0 ? 'primary' : '', onclick: () => done(id), 'data-choice': id }, text)));
        dlg.oncancel = (e) => { e.preventDefault(); done(null); };
        dlg.showModal();
        row.firstChild?.focus();
    });
}
export const confirmBox = (message) =>
    ask(tr('dialog_title.info'), message, [['yes', tr('dialog_buttons.confirm')], ['no', tr('dialog_buttons.cancel')]])
        .then((c) => c === 'yes');

export function field(label, control, cls = 'field') {
    return el('label', { class: cls }, cls.includes('check') ? [control, el('span', {}, label)] : [el('span', {}, label), control]);
}
export function select(name, options, value) {
    return el('select', { name }, options.map(([v, text]) => el('option', { value: v, selected: v === value }, text)));
}
