// Drives the system's Firefox for the page tests (tests/web/firefox.py).
//
// Debian has no geckodriver, but Firefox speaks WebDriver BiDi itself:
// puppeteer-core (node_modules beside this file, from package-lock.json)
// launches /usr/bin/firefox-esr headless with a temporary profile of its own,
// removed when the browser closes. Requests arrive on standard input, one JSON
// object a line, {id, op, ...}; each is answered on standard output, in order,
// with {id, value} or {id, error: {kind, message}}, where `kind` names the
// WebDriver error the Python side raises. Only these answers go to standard
// output; anything else this process says goes to standard error.
//
// The browser closes on the "quit" request, when standard input ends (the
// test process is gone) and on SIGINT/SIGTERM/SIGHUP (puppeteer's own
// handlers), so no Firefox outlives its test.

import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const FIREFOX = process.env.RECORDER_FIREFOX || '/usr/bin/firefox-esr';
// As the Chromium tests' window, so that both lay the page out alike.
const VIEWPORT = {width: 1280, height: 900};
// Firefox takes the colour scheme from a preference read at start only:
// WebDriver BiDi cannot emulate media features.
const SCHEME_PREFERENCE = 'layout.css.prefers-color-scheme.content-override';
const SCHEME_VALUES = {dark: 0, light: 1};
// Scrollbars over the content, as on a phone and in Chromium's phone
// emulation, so that a 360-pixel viewport lays the page out 360 pixels wide.
const PREFERENCES = {'ui.useOverlayScrollbars': 1};

class BridgeError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

let browser = null;
let scheme = 'light';
// Tabs by handle; `current` is the handle of the tab commands go to, null
// after it was closed until another one is chosen.
const tabs = new Map();
let current = null;
let nextTab = 1;
// Elements handed out to the test, by id; forgotten with their tab's document.
const elements = new Map();
let nextElement = 1;

async function launch() {
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    defaultViewport: VIEWPORT,
    extraPrefsFirefox: {...PREFERENCES, [SCHEME_PREFERENCE]: SCHEME_VALUES[scheme]},
  });
  tabs.clear();
  elements.clear();
  const [first] = await browser.pages();
  const page = first || await browser.newPage();
  await page.setViewport(VIEWPORT);  // the default one is for new pages only
  current = adopt(page);
}

function adopt(page) {
  const handle = `tab-${nextTab++}`;
  const tab = {page, prompt: null};
  // Prompts stay open (puppeteer asks for "ignore") until the test answers them.
  page.on('dialog', (dialog) => {
    tab.prompt = dialog;
  });
  tabs.set(handle, tab);
  return handle;
}

function currentTab() {
  const tab = tabs.get(current);
  if (!tab) {
    throw new BridgeError('no such window', 'the current tab was closed; switch to another one');
  }
  return tab;
}

// The page of the current tab, for a command that needs its document: as
// WebDriver does, none runs while a prompt is open.
function currentPage() {
  const tab = currentTab();
  if (tab.prompt) {
    throw new BridgeError('unexpected alert open', `a prompt is open: ${tab.prompt.message()}`);
  }
  return tab.page;
}

function forgetElements(page) {
  for (const [id, element] of elements) {
    if (element.page === page) {
      elements.delete(id);
    }
  }
}

function element(id) {
  const known = elements.get(id);
  if (!known || known.page !== currentPage()) {
    throw new BridgeError('stale element reference', `element ${id} belongs to no document of this tab`);
  }
  return known.handle;
}

// The test's script as the body of a function that gets the arguments,
// awaits the result and returns it as JSON, with every element in it
// replaced by {"element": index} into the array beside it. The function is
// built here, not in the page, so that no content security policy of the
// page can refuse it.
const AsyncFunction = (async () => {}).constructor;

function scriptFunction(body) {
  return new AsyncFunction('...args', `
    let result;
    try {
      result = await (function () {\n${body}\n}).apply(window, args);
    } catch (error) {
      return {thrown: String(error?.message ?? error), found: []};
    }
    const found = [];
    const encode = (value, depth) => {
      if (depth > 32) {
        throw new Error('the result nests more than 32 levels deep');
      }
      if (value instanceof Element) {
        found.push(value);
        return {element: found.length - 1};
      }
      if (Array.isArray(value) || value instanceof NodeList || value instanceof HTMLCollection) {
        return Array.from(value, (item) => encode(item, depth + 1));
      }
      if (value !== null && typeof value === 'object') {
        return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, encode(v, depth + 1)]));
      }
      return value === undefined || typeof value === 'function' ? null : value;
    };
    return {json: JSON.stringify(encode(result, 0)), found};`);
}

// Runs {script, args}; an argument {element: id} stands for that element.
// What the script throws, or a script that does not parse, is a
// "javascript error".
async function call({script, args}) {
  const page = currentPage();
  const values = args.map((arg) => (arg && typeof arg === 'object' && 'element' in arg ? element(arg.element) : arg));
  let run;
  try {
    run = scriptFunction(script);
  } catch (error) {
    throw new BridgeError('javascript error', error.message);
  }
  const result = await page.evaluateHandle(run, ...values);
  try {
    const [json, count, thrown] = await result.evaluate((r) => [r.json, r.found.length, r.thrown]);
    if (thrown !== undefined) {
      throw new BridgeError('javascript error', thrown);
    }
    const ids = [];
    if (count > 0) {
      const found = await (await result.getProperty('found')).getProperties();
      for (let i = 0; i < count; i++) {
        const id = nextElement++;
        elements.set(id, {page, handle: found.get(String(i)).asElement()});
        ids.push(id);
      }
    }
    return {json, ids};
  } finally {
    await result.dispose();
  }
}

// Keys for send_keys: {text} is typed, {key} pressed, {down}/{up} hold and
// release a modifier.
async function keys({element: id, parts}) {
  const page = currentPage();
  const target = element(id);
  // As WebDriver does: focus the element unless it has the focus, with the
  // caret at the end of a text field's value.
  await target.evaluate((node) => {
    if (node.ownerDocument.activeElement !== node) {
      node.focus();
      if (typeof node.setSelectionRange === 'function' && typeof node.value === 'string') {
        try {
          node.setSelectionRange(node.value.length, node.value.length);
        } catch {
          // Fields without a selection (email, number) keep theirs.
        }
      }
    }
  });
  const held = [];
  for (const part of parts) {
    if (part.text !== undefined) {
      await page.keyboard.type(part.text);
    } else if (part.key !== undefined) {
      await page.keyboard.press(part.key);
    } else if (part.down !== undefined) {
      await page.keyboard.down(part.down);
      held.push(part.down);
    } else if (part.up !== undefined) {
      for (const key of held.splice(0).reverse()) {
        await page.keyboard.up(key);
      }
    }
  }
  for (const key of held.reverse()) {
    await page.keyboard.up(key);
  }
}

async function navigate(page, load) {
  forgetElements(page);
  await load();
}

const OPERATIONS = {
  async get({url}) {
    const page = currentPage();
    await navigate(page, () => page.goto(url, {waitUntil: 'load'}));
  },
  async reload() {
    const page = currentPage();
    await navigate(page, () => page.reload({waitUntil: 'load'}));
  },
  url: () => currentTab().page.url(),
  source: () => currentPage().content(),
  title: () => currentPage().title(),
  call,
  async click({element: id}) {
    currentPage();
    try {
      await element(id).click();
    } catch (error) {
      if (error instanceof BridgeError) {
        throw error;
      }
      throw new BridgeError('element not interactable', error.message);
    }
  },
  keys,

  async new_tab() {
    const handle = adopt(await browser.newPage());
    return handle;
  },
  handles: () => [...tabs.keys()],
  current: () => {
    currentTab();
    return current;
  },
  async switch({handle}) {
    const tab = tabs.get(handle);
    if (!tab) {
      throw new BridgeError('no such window', `no tab ${handle}`);
    }
    current = handle;
    await tab.page.bringToFront();
  },
  async close() {
    const {page} = currentTab();
    forgetElements(page);
    tabs.delete(current);
    current = null;
    await page.close();
  },

  async viewport({width, height}) {
    await currentPage().setViewport({width, height});
  },
  async screenshot({path, width}) {
    const page = currentPage();
    const before = page.viewport() || VIEWPORT;
    await page.setViewport({width, height: 800});
    try {
      await page.screenshot({path, fullPage: true});
    } finally {
      await page.setViewport(before);
    }
  },
  async time_zone({zone}) {
    await currentPage().emulateTimezone(zone || undefined);
  },
  // A new browser with the other scheme, its one tab at the URL the current
  // tab showed (an error page if that no longer answers); whatever the old
  // tabs held (sessionStorage too) is gone.
  async color_scheme({value}) {
    if (!(value in SCHEME_VALUES)) {
      throw new BridgeError('invalid argument', `colour scheme ${value}: light or dark`);
    }
    if (value === scheme) {
      return;
    }
    const url = tabs.get(current)?.page.url();
    await browser.close();
    scheme = value;
    await launch();
    if (url && url !== 'about:blank') {
      await OPERATIONS.get({url}).catch((error) => console.error(`reopening ${url}: ${error.message}`));
    }
  },

  prompt_text() {
    const {prompt} = currentTab();
    if (!prompt) {
      throw new BridgeError('no such alert', 'no prompt is open');
    }
    return prompt.message();
  },
  async prompt_answer({accept}) {
    const tab = currentTab();
    if (!tab.prompt) {
      throw new BridgeError('no such alert', 'no prompt is open');
    }
    const prompt = tab.prompt;
    tab.prompt = null;
    await (accept ? prompt.accept() : prompt.dismiss());
  },
};

// Errors of puppeteer and of the page, as WebDriver kinds.
function errorKind(error) {
  if (error instanceof BridgeError) {
    return error.kind;
  }
  if (/no such (node|handle)|not attached|detached|ObjectReference/i.test(error.message)) {
    return 'stale element reference';
  }
  if (/timeout/i.test(error.name) || /timed? ?out/i.test(error.message)) {
    return 'timeout';
  }
  return 'unknown error';
}

function answer(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

let quitting = false;

async function quit() {
  if (quitting) {
    return;
  }
  quitting = true;
  if (browser) {
    await browser.close().catch((error) => console.error(`closing Firefox: ${error.message}`));
  }
}

async function serve() {
  try {
    await launch();
    answer({id: 0, value: {version: await browser.version()}});
  } catch (error) {
    answer({id: 0, error: {kind: 'session not created', message: error.message}});
    process.exitCode = 1;
    return;
  }
  const lines = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
  for await (const line of lines) {
    const request = JSON.parse(line);
    if (request.op === 'quit') {
      await quit();
      answer({id: request.id, value: null});
      break;
    }
    const operation = OPERATIONS[request.op];
    try {
      if (!operation) {
        throw new BridgeError('unknown command', `no operation ${request.op}`);
      }
      const value = await operation(request);
      answer({id: request.id, value: value === undefined ? null : value});
    } catch (error) {
      answer({id: request.id, error: {kind: errorKind(error), message: error.message}});
    }
  }
  await quit();
}

await serve();
