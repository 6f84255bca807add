// The overlay's error texts as a user meets them in chromium: each message the native side sends
// in each of the nine languages, in the pill's status box as the page lays it out. Every text is the
// page's own (no library English after a translated prefix), and fits the box's two lines without
// a word cut in two.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import fs from 'node:fs';
import { launchBrowser, SRC_DIR, REPO_DIR } from './harness/kelo-page.mjs';
import { withOverlay, read } from './harness/overlay-page.mjs';

const LANGUAGES = ['ru', 'en', 'de', 'es', 'fr', 'it', 'zh', 'pt', 'tr'];

// Messages of the native error classification the overlay must translate, beside the older ones.
const NEW_MESSAGES = [
  'No API key. Add one in Settings → Speech',
  'Server refused the connection',
  'Parakeet server program is missing',
  'Whisper program is missing',
  'Recording too long for local Parakeet',
  'Server reply too large',
  'Local engine did not answer in time',
  'Could not edit the selected text',
];

// A service's error answer without a text of Kelo's own, by its status.
const SERVER_ERRORS = ['Server error (HTTP 404)', 'Server error (HTTP 503)'];

// A cloud service that took the request and never answered within the session's limit.
const NO_ANSWER_ERRORS = ['The service did not answer within 45 s', 'The service did not answer within 120 s'];

// Every message the native side shows in the pill as "error:" + message (the recorder, the
// session's end, the settings read, the delivery and the engines' error classification); only a
// provider's own words, the "No network:" details and the server errors by status come besides these.
const NATIVE_MESSAGES = [
  'Microphone start error',
  'Recording stop error',
  'Settings load error',
  'Clipboard error',
  'No API key. Add one in Settings → Speech',
  'Recording too long for local Parakeet',
  'Server reply too large',
  'Parakeet server program is missing',
  'Whisper program is missing',
  'Gemini is unavailable in your region. Enable global VPN or choose Groq',
  'Invalid API key in settings',
  'Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or switch server',
  'Connection error via VPN/Proxy',
  'Server refused the connection',
  'Local engine did not answer in time',
  'Local model not downloaded',
  'Local Parakeet client failure',
  'Local Whisper client failure',
  'API rate limit reached',
  'API key balance exhausted',
  'Could not edit the selected text',
];

const pageTexts = Object.fromEntries(
  await Promise.all(
    LANGUAGES.map(async (code) => [
      code,
      (await import(pathToFileURL(path.join(SRC_DIR, 'i18n', `${code}.js`)).href)).default,
    ]),
  ),
);

// Each of the library's own words that once reached the pill after a translated prefix.
const NETWORK_ERRORS = [
  'No network: error sending request for url (https://api.groq.com/openai/v1/audio/transcription...',
  'No network: Cloud transcription timed out after 45s',
  "No network: OpenAI request failed: Couldn't connect to server",
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const setLanguage = (kelo, code) => kelo.evaluate((c) => localStorage.setItem('kelo_ui_lang', c), code);

// The shown status text's lines (by the tops of its characters) and every place where a line
// ends inside a word: between two letters, neither of them a CJK character.
function layoutOfStatus() {
  const node = document.getElementById('overlay-status-text').firstChild;
  const text = node ? node.textContent : '';
  const range = document.createRange();
  const tops = [];
  for (let i = 0; i < text.length; i += 1) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rects = range.getClientRects();
    tops.push(rects.length > 0 ? Math.round(rects[0].top) : null);
  }
  const lines = new Set(tops.filter((top) => top !== null)).size;
  const cjk = /[\u3000-\u9fff\uff00-\uffef]/u;
  const letter = /\p{L}/u;
  const cuts = [];
  for (let i = 1; i < text.length; i += 1) {
    if (tops[i] === null || tops[i - 1] === null || tops[i] === tops[i - 1]) continue;
    const [a, b] = [text[i - 1], text[i]];
    if (letter.test(a) && letter.test(b) && !cjk.test(a) && !cjk.test(b)) {
      cuts.push(`${text.slice(Math.max(0, i - 6), i)}|${text.slice(i, i + 6)}`);
    }
  }
  const box = document.getElementById('overlay-status').getBoundingClientRect();
  const pill = document.getElementById('overlay-pill').getBoundingClientRect();
  return { text, lines, cuts, boxBottom: box.bottom, pillTop: pill.top };
}

test('every error text of every language fits two lines of the pill, no word cut in two', async () => {
  await withOverlay(browser, { pauseTransitions: true, reducedMotion: true }, async (kelo) => {
    const messages = await kelo.evaluate(() => Object.keys(window.keloOverlayTexts.errorTranslations));
    for (const message of NEW_MESSAGES) assert.ok(messages.includes(message), `${message} has texts`);
    const problems = [];
    for (const language of LANGUAGES) {
      await setLanguage(kelo, language);
      for (const message of [...messages, ...NETWORK_ERRORS, ...SERVER_ERRORS, ...NO_ANSWER_ERRORS]) {
        await kelo.emit('recording-state', `error:${message}`);
        const shown = await kelo.evaluate(layoutOfStatus);
        if (shown.lines > 2 || shown.cuts.length > 0 || shown.boxBottom > 80 || shown.pillTop < 0) {
          problems.push(`${language} "${shown.text}": ${shown.lines} lines, cut ${shown.cuts.join(' ')}`);
        }
      }
    }
    assert.deepEqual(problems, []);
  });
});

test('a network failure shows the language\'s own text, never the HTTP client\'s English', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const expected = {
      ru: 'Нет подключения к сети',
      en: 'No network connection',
      de: 'Keine Netzwerkverbindung',
      zh: '无网络连接',
      ja: 'No network connection',
    };
    for (const [language, text] of Object.entries(expected)) {
      await setLanguage(kelo, language);
      for (const message of NETWORK_ERRORS) {
        await kelo.emit('recording-state', `error:${message}`);
        assert.equal((await read(kelo)).status, text, `${language} ${message}`);
      }
    }
  });
});

test('the new causes are translated in every language; English shows the short text', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const cases = [
      ['ru', 'No API key. Add one in Settings → Speech', 'Нет API-ключа. Добавьте: Настройки → Речь'],
      ['de', 'Server refused the connection', 'Server hat die Verbindung abgelehnt'],
      ['fr', 'Parakeet server program is missing', 'Programme du serveur Parakeet absent'],
      ['tr', 'Whisper program is missing', 'Whisper programı eksik'],
      ['it', 'Recording too long for local Parakeet', 'Registrazione troppo lunga per Parakeet locale'],
      ['pt', 'Server reply too large', 'Resposta do servidor grande demais'],
      ['en', 'Server refused the connection', 'Server refused the connection'],
      [
        'en',
        'Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or switch server',
        'Access denied (403): VPN or proxy blocked',
      ],
      ['ja', 'Gemini is unavailable in your region. Enable global VPN or choose Groq', 'Gemini unavailable here: use VPN or Groq'],
      ['tr', 'Local engine did not answer in time', 'Yerel motor zamanında yanıt vermedi'],
      ['ru', 'Server error (HTTP 404)', 'Ошибка сервера (HTTP 404)'],
      ['zh', 'Server error (HTTP 503)', '服务器错误 (HTTP 503)'],
      ['ja', 'Server error (HTTP 500)', 'Server error (HTTP 500)'],
    ];
    for (const [language, message, text] of cases) {
      await setLanguage(kelo, language);
      await kelo.emit('recording-state', `error:${message}`);
      assert.equal((await read(kelo)).status, text, `${language} ${message}`);
    }
    const untranslated = await kelo.evaluate((news, languages) => {
      const table = window.keloOverlayTexts.errorTranslations;
      return news.flatMap((message) =>
        languages.filter((l) => l !== 'en' && !Object.prototype.hasOwnProperty.call(table[message] || {}, l))
          .map((l) => `${message} (${l})`));
    }, NEW_MESSAGES, LANGUAGES);
    assert.deepEqual(untranslated, []);
    const statusLanguages = await kelo.evaluate(() =>
      Object.keys(window.keloOverlayTexts.serverErrorTranslations));
    assert.deepEqual(LANGUAGES.filter((l) => !statusLanguages.includes(l)), []);
  });
});

test('every message the native side sends has the overlay\'s own text in every language', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const missing = await kelo.evaluate((messages, languages) => {
      const table = window.keloOverlayTexts.errorTranslations;
      const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
      return messages.flatMap((message) =>
        !own(table, message)
          ? [message]
          : languages.filter((l) => l !== 'en' && !own(table[message], l)).map((l) => `${message} (${l})`));
    }, NATIVE_MESSAGES, LANGUAGES);
    assert.deepEqual(missing, []);
    await setLanguage(kelo, 'fr');
    await kelo.emit('recording-state', 'error:Clipboard error');
    assert.equal((await read(kelo)).status, 'Erreur du presse-papiers');
  });
});

test('the missing-key hint names the settings window and its Speech tab as the page of that language does', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const wrong = [];
    for (const language of LANGUAGES) {
      await setLanguage(kelo, language);
      await kelo.emit('recording-state', 'error:No API key. Add one in Settings → Speech');
      const shown = (await read(kelo)).status;
      const place = `${pageTexts[language].title_settings} → ${pageTexts[language].tab_speech}`;
      if (!shown.includes(place)) wrong.push(`${language}: "${shown}" lacks "${place}"`);
    }
    assert.deepEqual(wrong, []);
  });
});

test('a service that never answered is named as a time-out in every language; a failure to connect stays "no network"', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const expected = {
      ru: 'Сервис не ответил за 45 с',
      en: 'The service did not answer within 45 s',
      de: 'Der Dienst hat in 45 s nicht geantwortet',
      es: 'El servicio no respondió en 45 s',
      fr: "Le service n'a pas répondu en 45 s",
      it: 'Il servizio non ha risposto entro 45 s',
      zh: '服务在 45 秒内未响应',
      pt: 'O serviço não respondeu em 45 s',
      tr: 'Hizmet 45 sn içinde yanıt vermedi',
      ja: 'The service did not answer within 45 s',
    };
    for (const [language, text] of Object.entries(expected)) {
      await setLanguage(kelo, language);
      await kelo.emit('recording-state', 'error:The service did not answer within 45 s');
      assert.equal((await read(kelo)).status, text, language);
      await kelo.emit('recording-state', "error:No network: OpenAI request failed: Couldn't connect to server");
      assert.notEqual((await read(kelo)).status, text, `${language}: a refused connect is not a time-out`);
    }
    await setLanguage(kelo, 'de');
    await kelo.emit('recording-state', 'error:The service did not answer within 120 s');
    assert.equal((await read(kelo)).status, 'Der Dienst hat in 120 s nicht geantwortet');
  });
});

test('a failed spoken edit of selected text shows one whole text of the language', async () => {
  await withOverlay(browser, { pauseTransitions: true }, async (kelo) => {
    const expected = {
      ru: 'Не удалось изменить выделенный текст',
      en: 'Could not edit the selected text',
      de: 'Markierter Text konnte nicht bearbeitet werden',
      es: 'No se pudo editar el texto seleccionado',
      fr: 'Impossible de modifier le texte sélectionné',
      it: 'Impossibile modificare il testo selezionato',
      zh: '无法编辑所选文本',
      pt: 'Não foi possível editar o texto selecionado',
      tr: 'Seçili metin düzenlenemedi',
    };
    for (const [language, text] of Object.entries(expected)) {
      await setLanguage(kelo, language);
      await kelo.emit('recording-state', 'error:Could not edit the selected text');
      const shown = await kelo.evaluate(layoutOfStatus);
      assert.equal(shown.text, text, language);
      assert.ok(!shown.text.includes('...'), `${language}: shown whole`);
    }
  });
});

// The shape reporter Kelo's overlay window runs (a script of the native side), with its message
// handler recorded.
const shapeHeader = fs.readFileSync(path.join(REPO_DIR, 'native', 'src', 'manifest', 'overlay_shape.h'), 'utf8');
const SHAPE_REPORTER = shapeHeader.slice(shapeHeader.indexOf('R"JS(') + 5, shapeHeader.indexOf(')JS"'));
function recordShapes() {
  window.__shapes = [];
  window.webkit = { messageHandlers: { keloShape: { postMessage: (text) => window.__shapes.push(JSON.parse(text)) } } };
}

// The status box against its text and the window: every letter inside the box, the box inside the
// 160 x 80 window and inside the shape last reported for it.
function measureStatusBox() {
  const node = document.getElementById('overlay-status-text').firstChild;
  const box = document.getElementById('overlay-status').getBoundingClientRect();
  const text = node ? node.textContent : '';
  const range = document.createRange();
  const outside = [];
  for (let i = 0; i < text.length; i += 1) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    for (const r of range.getClientRects()) {
      if (r.width === 0) continue;
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) {
        outside.push(text[i]);
      }
    }
  }
  const shape = (window.__shapes.at(-1) || []).find((s) => Math.abs(s.y - box.top) < 2) || null;
  // Within a pixel: the shape is in whole pixels, measured against the pill's scale.
  const covered = shape !== null && shape.x <= box.left + 1 && shape.x + shape.width >= box.right - 1 &&
    shape.y <= box.top + 1 && shape.y + shape.height >= box.bottom - 1;
  const inWindow = box.left >= 0 && box.top >= 0 && box.right <= 160 && box.bottom <= 80;
  return { text, outside: outside.join(''), covered, inWindow };
}

test('no error text is cut at the overlay\'s size in any language: the status box holds its text, the window and the shape hold the box', async () => {
  await withOverlay(browser, { pauseTransitions: true, reducedMotion: true, prepare: [[recordShapes]] }, async (kelo) => {
    await kelo.evaluate((code) => (0, eval)(code), SHAPE_REPORTER);
    const messages = await kelo.evaluate(() => Object.keys(window.keloOverlayTexts.errorTranslations));
    const problems = [];
    for (const language of LANGUAGES) {
      await setLanguage(kelo, language);
      for (const message of [...messages, ...NETWORK_ERRORS, ...SERVER_ERRORS, ...NO_ANSWER_ERRORS]) {
        // As a session goes: the timer, the short processing text, then the error.
        await kelo.emit('recording-state', 'recording');
        await kelo.emit('recording-state', 'processing');
        await kelo.emit('recording-state', `error:${message}`);
        // The shape follows the layout through a resize observer, on the page's next rendering.
        let shown = await kelo.evaluate(measureStatusBox);
        for (const until = Date.now() + 2000; !shown.covered && Date.now() < until;) {
          await new Promise((resolve) => setTimeout(resolve, 10));
          shown = await kelo.evaluate(measureStatusBox);
        }
        if (shown.outside || !shown.covered || !shown.inWindow) {
          problems.push(`${language} "${shown.text}": outside the box "${shown.outside}", shape covers it ${shown.covered}, in the window ${shown.inWindow}`);
        }
      }
    }
    assert.deepEqual(problems, []);
    await setLanguage(kelo, 'tr');
    await kelo.emit('recording-state', 'error:Local model not downloaded');
    assert.equal((await read(kelo)).status, 'Yerel model indirilmedi');
  });
});
