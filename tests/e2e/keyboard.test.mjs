// Keyboard use and names: every control of every view has a name, the tabs
// move with the arrow keys, buttons and boxes answer Enter and Space, and the
// focused control is visibly marked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStation } from './page_harness.mjs';

let st;
before(async () => {
    st = await startStation();
    await st.open();
});
after(async () => st?.stop());

const VIEWS = ['settings', 'items', 'run', 'offline', 'results', 'reports', 'project'];

test('every control of every view has a name in both languages', async () => {
    for (const lang of ['zh', 'en']) {
        await st.page.selectOption('#language', lang);
        await st.page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
        for (const view of VIEWS) {
            await st.openView(view);
            const unnamed = await st.page.evaluate(() => [...document.querySelectorAll('input, select, textarea, button')]
                .filter((c) => c.checkVisibility())
                .filter((c) => {
                    if (c.getAttribute('aria-label')?.trim() || c.getAttribute('aria-labelledby')) return false;
                    if (c.tagName === 'BUTTON') return !c.textContent.trim();
                    return ![...(c.labels ?? [])].some((l) => l.textContent.trim());
                })
                .map((c) => c.outerHTML.slice(0, 120)));
            assert.deepEqual(unnamed, [], `${lang} ${view}`);
        }
    }
    await st.page.selectOption('#language', 'zh');
    await st.page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
});

test('the tabs follow the arrow keys and only the chosen tab is in the tab order', async () => {
    await st.openView('settings');
    await st.page.focus('#tab-settings');
    await st.page.keyboard.press('ArrowRight');
    await st.viewReady('items');
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'tab-items');
    assert.equal(await st.page.getAttribute('#tab-items', 'aria-selected'), 'true');
    assert.equal(await st.page.isHidden('#view-settings'), true);
    await st.page.keyboard.press('ArrowLeft');
    await st.page.keyboard.press('ArrowLeft');
    await st.viewReady('project');
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'tab-project', 'the arrows wrap around');
    assert.deepEqual(await st.page.$$eval('[role=tab]', (ts) => ts.filter((t) => t.tabIndex === 0).map((t) => t.id)), ['tab-project']);
    // Tab leaves the tab list for the view's first control.
    await st.page.keyboard.press('Tab');
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'project-export');
});

test('a focused button is outlined; Space ticks a box and Enter answers a dialog', async () => {
    await st.openView('items');
    const first = await st.page.$eval('.tree input[type=checkbox]', (b) => b.dataset.id);
    const was = await st.page.isChecked(`.tree input[data-id="${first}"]`);
    await st.page.focus(`.tree input[data-id="${first}"]`);
    await st.page.keyboard.press('Space');
    assert.equal(await st.page.isChecked(`.tree input[data-id="${first}"]`), !was);
    // The redraw keeps the keyboard user's place: Space again undoes it.
    assert.equal(await st.page.evaluate(() => document.activeElement.dataset.id), first);
    await st.page.keyboard.press('Space');
    assert.equal(await st.page.isChecked(`.tree input[data-id="${first}"]`), was);
    await st.page.keyboard.press('Space');
    // Unsaved ticks are marked and survive a visit to another view.
    assert.equal(await st.page.isVisible('#items-unsaved'), true);
    await st.openView('settings');
    await st.openView('items');
    assert.equal(await st.page.isChecked(`.tree input[data-id="${first}"]`), !was);
    await st.page.click('#save-items');
    await st.page.waitForSelector('#items-unsaved', { state: 'detached' });
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'save-items');

    await st.openView('project');
    await st.page.focus('#tab-project');
    // Export and import each have a button and a folder field.
    for (let i = 0; i < 5; i += 1) await st.page.keyboard.press('Tab');
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'project-reset');
    const outline = await st.page.$eval('#project-reset', (b) => getComputedStyle(b).outlineStyle + ' ' + getComputedStyle(b).outlineWidth);
    assert.equal(outline, 'solid 3px');
    // Enter opens the confirmation; its first button has the focus; Escape
    // declines and the focus comes back to the button.
    await st.page.keyboard.press('Enter');
    await st.page.waitForSelector('dialog[open]');
    assert.equal(await st.page.evaluate(() => document.activeElement.dataset.choice), 'yes');
    await st.page.keyboard.press('Escape');
    await st.page.waitForSelector('dialog[open]', { state: 'detached' }).catch(() => {});
    assert.equal(await st.page.isVisible('dialog[open]'), false);
    assert.equal(await st.page.evaluate(() => document.activeElement.id), 'project-reset');
    assert.deepEqual(st.faults(), []);
});
