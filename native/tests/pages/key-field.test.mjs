// The provider key field as a user types, pastes and leaves it (real key presses and clicks, fake
// clock): a key is saved whole, when the field is left, on Enter or on a paste, never on a pause in
// the typing; the eye button shows the key being typed; a stored key is never shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness/kelo-page.mjs';
import { withForm, english, click, callCount } from './harness/settings-form.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const field = (kelo) =>
  kelo.evaluate(() => {
    const input = document.getElementById('input-api-key');
    return { value: input.value, placeholder: input.placeholder, type: input.type, focused: document.activeElement === input };
  });
const sentKeys = async (kelo) => (await kelo.calls('set_provider_key')).map((call) => `${call.args.provider}:${call.args.key}`);
const status = (kelo) => kelo.evaluate(() => document.getElementById('footer-status-text').textContent);

async function openKeyField(kelo) {
  await kelo.page.click('#tab-btn-speech');
  await kelo.page.click('#input-api-key');
}

// A click on the card's title: the field loses the focus as it does for a user who clicks away.
const clickAway = (kelo) => kelo.page.click('#card-api-keys .card-title');

// Puts text on the browser's clipboard the way a user copies it: selected in a text field, copied.
async function copyToClipboard(kelo, text) {
  await kelo.evaluate((value) => {
    const source = document.createElement('textarea');
    source.id = 'test-clipboard-source';
    source.value = value;
    document.body.append(source);
    source.focus();
    source.select();
  }, text);
  await kelo.page.keyboard.down('Control');
  await kelo.page.keyboard.press('KeyC', { commands: ['Copy'] });
  await kelo.page.keyboard.up('Control');
  await kelo.evaluate(() => document.getElementById('test-clipboard-source').remove());
}

async function paste(kelo) {
  await kelo.page.keyboard.down('Control');
  await kelo.page.keyboard.press('KeyV', { commands: ['Paste'] });
  await kelo.page.keyboard.up('Control');
}

test('a key typed with pauses is stored whole once the field is left, and is not shown again', async () => {
  await withForm(browser, {}, async (kelo) => {
    await openKeyField(kelo);
    await kelo.page.keyboard.type('sk-live-');
    await kelo.tick(700);
    await kelo.tick(5000);
    assert.deepEqual(await sentKeys(kelo), [], 'a pause stores no part of the key');
    assert.deepEqual(await field(kelo), { value: 'sk-live-', placeholder: english.key_placeholder, type: 'password', focused: true });
    assert.equal(await status(kelo), english.status_modified);

    await kelo.page.keyboard.type('0123');
    await kelo.tick(700);
    assert.deepEqual(await sentKeys(kelo), []);
    await clickAway(kelo);
    await kelo.tick(80);
    assert.deepEqual(await sentKeys(kelo), ['gemini:sk-live-0123']);
    assert.equal(await status(kelo), english.status_saved);
    assert.deepEqual(await field(kelo), { value: '', placeholder: english.key_saved_placeholder, type: 'password', focused: false });

    await kelo.page.click('#input-api-key');
    await kelo.tick(1000);
    assert.equal((await field(kelo)).value, '', 'the stored key is never shown');
    assert.equal(await callCount(kelo, 'set_provider_key'), 1);
  });
});

test('Enter and a paste store the key at once; the field keeps it while the user is in it, so an edit after them is stored whole', async () => {
  await withForm(browser, {}, async (kelo) => {
    await openKeyField(kelo);
    await kelo.page.keyboard.type('sk-enter');
    await kelo.page.keyboard.press('Enter');
    await kelo.tick(80);
    assert.deepEqual(await sentKeys(kelo), ['gemini:sk-enter']);
    assert.deepEqual(await field(kelo), { value: 'sk-enter', placeholder: english.key_saved_placeholder, type: 'password', focused: true });
    await kelo.page.keyboard.type('X');
    await kelo.tick(5000);
    await clickAway(kelo);
    await kelo.tick(80);
    assert.deepEqual(await sentKeys(kelo), ['gemini:sk-enter', 'gemini:sk-enterX']);
    assert.equal((await field(kelo)).value, '');

    await copyToClipboard(kelo, 'sk-pasted');
    await kelo.page.click('#input-api-key');
    await kelo.page.keyboard.type('sk-');
    await kelo.tick(5000);
    await paste(kelo);
    await kelo.tick(80);
    assert.deepEqual((await sentKeys(kelo)).slice(2), ['gemini:sk-sk-pasted']);
    assert.equal((await field(kelo)).value, 'sk-sk-pasted');
    // The user sees the doubled prefix and takes it out.
    await kelo.page.keyboard.press('Home');
    for (let i = 0; i < 3; i += 1) await kelo.page.keyboard.press('Delete');
    await kelo.tick(5000);
    assert.equal((await sentKeys(kelo)).length, 3, 'typing after the paste waits for the field to be left');
    await clickAway(kelo);
    await kelo.tick(80);
    assert.deepEqual((await sentKeys(kelo)).slice(3), ['gemini:sk-pasted']);
    assert.deepEqual(await field(kelo), { value: '', placeholder: english.key_saved_placeholder, type: 'password', focused: false });
    await kelo.tick(5000);
    assert.equal(await callCount(kelo, 'set_provider_key'), 4, 'a field left unchanged stores nothing more');
  });
});

test('the eye button shows the key being typed without leaving the field; Tab through it leaves', async () => {
  await withForm(browser, {}, async (kelo) => {
    await openKeyField(kelo);
    await kelo.page.keyboard.type('sk-visible');
    await kelo.tick(5000);
    await kelo.page.click('#btn-toggle-key');
    await kelo.tick(5000);
    assert.deepEqual(await field(kelo), { value: 'sk-visible', placeholder: english.key_placeholder, type: 'text', focused: true });
    await kelo.page.keyboard.type('!');
    await kelo.page.keyboard.press('Tab');
    assert.equal(await kelo.evaluate(() => document.activeElement.id), 'btn-toggle-key');
    await kelo.tick(5000);
    assert.deepEqual(await sentKeys(kelo), [], 'the eye button is part of the field');
    await kelo.page.keyboard.press('Tab');
    await kelo.tick(80);
    assert.deepEqual(await sentKeys(kelo), ['gemini:sk-visible!']);
    assert.equal((await field(kelo)).value, '');
  });
});

test('a save started by another change while a key is typed leaves the key in the field and out of the save', async () => {
  await withForm(browser, {}, async (kelo) => {
    await openKeyField(kelo);
    await kelo.page.keyboard.type('sk-part');
    await click(kelo, 'checkbox-autostart');
    await kelo.tick(80);
    assert.equal(await callCount(kelo, 'set_settings'), 1);
    assert.deepEqual(await sentKeys(kelo), []);
    assert.deepEqual(await field(kelo), { value: 'sk-part', placeholder: english.key_placeholder, type: 'password', focused: true });
    assert.equal(await status(kelo), english.status_modified, 'the key is not saved yet');
    await kelo.page.keyboard.type('-rest');
    await clickAway(kelo);
    await kelo.tick(80);
    assert.deepEqual(await sentKeys(kelo), ['gemini:sk-part-rest']);
    assert.equal(await status(kelo), english.status_saved);
  });
});
