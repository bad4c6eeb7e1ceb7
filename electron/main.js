// Desktop shell: one window on the local station page; closing it quits.
const { app, BrowserWindow, shell } = require('electron');

const port = Number.parseInt(process.env.SERVER_PORT ?? '', 10);
const url = `http://localhost:${Number.isInteger(port) && port > 0 && port < 65536 ? port : 7000}/`;

function createWindow() {
    const win = new BrowserWindow({
        width: 1366,
        height: 800,
        minWidth: 1024,
        minHeight: 700,
        autoHideMenuBar: true,
        webPreferences: { contextIsolation: true, nodeIntegration: false, sandbox: true },
    });
    // Only the station's own page lives in this window; anything else opens outside.
    win.webContents.setWindowOpenHandler(({ url: target }) => {
        if (/^https?:\/\//.test(target)) shell.openExternal(target);
        return { action: 'deny' };
    });
    win.webContents.on('will-navigate', (event, target) => {
        if (!target.startsWith(url)) event.preventDefault();
    });
    win.loadURL(url);
}

if (!app.requestSingleInstanceLock()) app.quit();
app.whenReady().then(createWindow);
app.on('window-all-closed', () => app.quit());
