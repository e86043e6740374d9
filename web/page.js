// The device's control page: it says only what the programs answer. Card
// names are untrusted: text only, isolated, control characters shown.
'use strict';
(() => {
const KEY_ITEM = 'recorder.key';  // sessionStorage: gone with the tab
const CARDKEEP = 'cgi-bin/cardkeep';
const ACTION_MS = 15000;
const LIST_MS = 60000;  // a full card just after boot is slow
const SLOW_MS = 3000;
const BACK_MS = 90000;  // a restart's whole wait
const PAUSE_MS = 3000;
const POLL_MS = 5000;
const FAMILIES = ['rec', 'pmr', 'evt'];
const OUTDATED = 'The list shown may be out of date: choose Refresh list to read it again.';

const $ = (id) => document.getElementById(id);
let key = sessionStorage.getItem(KEY_ITEM);
// stale: a later read got no listing; doubt: a command's answer and the
// state read after it disagree.
let listing = null;
let stale = false;
let doubt = false;
let busy = false;
let waiting = null;  // what "Stop waiting" aborts

const shown = (text) => text.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, (c) => {
  const code = c.codePointAt(0);
  return code < 32 ? String.fromCharCode(0x2400 + code) : code === 127 ? '\u2421' :
    `[U+${code.toString(16).toUpperCase().padStart(4, '0')}]`;
});
const named = (name) => `\u2068${shown(name)}\u2069`;

const SENTENCES = {
  0: {list: 'List updated.', delete: (a) => `Deleted ${named(a.name)}.`, start: 'Recording started.',
      stop: 'Recording stopped.',
      format: (a) => (a.time ? `Clock set to ${a.shown}; card formatted.` : 'Card formatted.')},
  1: 'The device has no usable access key file, so it accepts no key right now. ' +
     'Enter the key again in a moment.',
  2: 'The web server passed the request on without its query. Reload the page and try again.',
  3: 'The device refused the key. Enter it again.',
  4: {list: 'The recorder did not answer in time. Try again.', any: 'The recorder did not confirm in time.'},
  5: {list: 'The recorder refused to report its state. Try again in a moment.'},
  6: {list: 'The card cannot be read. Check that a card is inserted.',
      format: 'The device clock could not be set, so the card was not formatted.'},
  7: {delete: (a) => `${named(a.name)} is no longer on the card.`},
  8: {
    delete: 'The device could not delete the file: the card may be write-protected or damaged.',
    format: 'The recorder could not format the card.',
    start: 'The recorder could not start recording.',
    stop: 'The recorder could not stop recording.',
  },
};

function sentence(digit, action) {
  const entry = SENTENCES[digit];
  const text = typeof entry === 'object' ? (entry[action.kind] || entry.any) : entry;
  return (typeof text === 'function' ? text(action) : text) ||
    `The device answered ${digit}, which this page does not know for this request.`;
}

function show(text, tone) {
  $('result').textContent = text;
  $('result').className = `result ${tone}`;
}

// The programs do not decode the query: a key that a browser would
// encode, or that splits the query, can never match.
function keyProblem(text) {
  if (!text) return 'Enter the access key.';
  if (text.length > 127) return 'An access key has at most 127 characters.';
  if (!/^[\x21-\x7e]+$/.test(text) || /["#&'<=>]/.test(text)) {
    return 'This key holds a space, a character outside plain ASCII, or one of " # & \' < = >, ' +
           'which cannot be sent to the device.';
  }
  return null;
}

const pause = (ms, signal) => new Promise((go) => {
  setTimeout(go, ms);
  signal.addEventListener('abort', go);
  waiting.signal.addEventListener('abort', go);
});

// {body}, else {failure}: a sentence's end after "The device", or null when
// the person stopped waiting; `late`: the caller's time (`outer`) ran out.
async function request(url, ms, what, outer) {
  const timer = new AbortController();
  const clock = setTimeout(() => timer.abort(), ms);
  try {
    const response = await fetch(url, {cache: 'no-store', credentials: 'omit',
      signal: AbortSignal.any([timer.signal, waiting.signal, outer].filter(Boolean))});
    const body = await response.text();
    return response.ok ? {body} : {failure: `answered with an error (HTTP ${response.status})`};
  } catch {
    return waiting.signal.aborted ? {failure: null} :
      timer.signal.aborted ? {failure: `did not answer in time (this page waits ${ms / 1000} seconds for ${what})`} :
      outer?.aborted ? {failure: 'did not answer', late: true} :
      {network: true, failure: 'could not be reached (network error). Check that you are still on its Wi-Fi'};
  } finally {
    clearTimeout(clock);
  }
}

const unexpected = (body) => (body ? `gave an answer this page does not know: ` +
  `"${shown(body.slice(0, 40))}${body.length > 40 ? '…' : ''}"` : 'gave an empty answer');
const failed = (failure) => (failure === null ? 'You stopped waiting.' : `The device ${failure}.`);
const refusesKey = (digit) => digit > 0 && digit < 4;

async function command(query) {
  const answer = await request(`${CARDKEEP}?key=${key}&${query}`, ACTION_MS, 'an action');
  return answer.body === undefined ? answer :
    /^\d$/.test(answer.body) ? {digit: Number(answer.body)} : {failure: unexpected(answer.body)};
}

// State line, "<name>,<size>" lines, then 0 (the whole card) or 6 (what was
// read), or a digit alone. {refused}, {failure} or {problem}.
async function readListing(ms = LIST_MS, outer) {
  const slow = !outer && setTimeout(() => show('The device is reading the card; a full card can take a minute just after ' +
                                     `it starts. This page waits up to ${ms / 1000} seconds…`, 'info'), SLOW_MS);
  const answer = await request(`${CARDKEEP}?key=${key}&get_filelist=true`, ms, 'the list', outer);
  clearTimeout(slow);
  const body = answer.body;
  stale = true;
  if (body === undefined) return answer;
  const head = body.indexOf('\n') + 1;
  const tail = body.lastIndexOf('\n') + 1;
  const digit = body.slice(tail);
  if (body.startsWith('recording ') && head && (digit === '0' || digit === '6')) {
    const state = body.slice(10, head - 1);
    const six = digit === '6';
    listing = {state, known: /^[^\r]+$/.test(state), files: [], unreadable: 0,
               partial: six && tail > head, cardUnreadable: six && tail === head};
    stale = false;
    // A name may hold commas, a size not.
    for (const line of tail > head ? body.slice(head, tail - 1).split('\n') : []) {
      const comma = line.lastIndexOf(',');
      const name = line.slice(0, comma);
      const digits = line.slice(comma + 1);
      const family = FAMILIES.find((prefix) => name.startsWith(prefix));
      if (comma < 1 || !/^\d+$/.test(digits) || !family) {
        listing.unreadable++;
      } else {
        listing.files.push({name, family, digits, size: Number(digits)});
      }
    }
    return {problem: listingProblem()};
  }
  if (/^[1-3]$/.test(body)) return {refused: sentence(Number(body), {kind: 'list'})};
  return /^[04568]$/.test(body) ? {problem: sentence(Number(body), {kind: 'list'})} : {failure: unexpected(body)};
}

function listingProblem() {
  const {files, unreadable, partial, cardUnreadable} = listing;
  const lines = unreadable ? ` ${unreadable} line(s) of the list could not be read.` : '';
  return cardUnreadable ? sentence(6, {kind: 'list'}) :
    partial ? `The card could not be read completely: the list shows the ${countText(files.length)} ` +
              `that could be read.${lines}` :
    lines && `The list shows ${countText(files.length)}.${lines}`;
}

// Rows check `busy`: blocking them would restyle every row.
const hold = (on) => { busy = $('controls').inert = $('refresh').inert = $('forget').inert = on; };

async function blocked(message, work) {
  const focused = document.activeElement;
  waiting = new AbortController();
  hold(true);
  $('cancel').hidden = false;
  show(message, 'info');
  try {
    return await work();
  } finally {
    hold(false);
    $('cancel').hidden = true;
    if (focused.isConnected) focused.focus({preventScroll: true});
  }
}

function humanSize(bytes) {
  let value = bytes;
  let unit = 0;
  for (; value >= 999.95 && unit < 10; unit++) value /= 1000;
  return value >= 999.95 ? `${bytes.toExponential(1)} B` : `${!unit ? value : value < 99.95 ? value.toFixed(1) :
    Math.round(value)} ${['', 'k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y', 'R', 'Q'][unit]}B`;
}

const countText = (count) => (count === 1 ? '1 recording' : `${count} recordings`);
const deletable = (name) => /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,62}$/.test(name);
const UNDELETABLE = 'The device deletes only names of up to 63 letters, digits, dots, dashes and ' +
                    'underscores, not starting with a dot.';

// cardkeep removes "<base>.dat" with "<base>.<3 letters or digits>".
function companion(name) {
  const match = /^(.+)\.[A-Za-z0-9]{3}$/.exec(name);
  return match ? `${match[1]}.dat` : null;
}

const element = (tag, className = '', textContent = '') =>
  Object.assign(document.createElement(tag), {className, textContent});

const recordingName = () => (listing?.known && !['null', 'stop'].includes(listing.state) ? listing.state : null);

// Start and Stop both offered unless the state is sure.
function renderState() {
  const recording = recordingName();
  const state = $('state');
  const sure = listing?.known && !stale && !doubt;
  if (!listing || stale) {
    state.textContent = 'Unknown: the last request did not say.';
  } else if (!listing.known) {
    state.textContent = `Unknown: the device reported the state "${shown(listing.state)}".`;
  } else if (recording) {
    state.replaceChildren(element('span', 'dot', ''), 'Recording ', element('bdi', 'name', shown(recording)));
  } else {
    state.textContent = 'Idle';
  }
  state.classList.toggle('live', Boolean(recording && !stale));
  $('start').disabled = Boolean(sure && recording);
  $('stop').disabled = Boolean(sure && !recording);
  $('files-panel').classList.toggle('stale', Boolean(stale && listing));
}

// Each family's list as markup: groups of 100 rows, those near the screen
// filled at once, the others by openLists in the background.
function render() {
  renderState();
  const families = $('families');
  if (!listing || listing.cardUnreadable) {
    families.replaceChildren();
    $('jump').replaceChildren();
    $('total').textContent = listing ? 'The card cannot be read.' : 'The list could not be read.';
    return;
  }
  const slices = [];
  families.innerHTML = FAMILIES.map((family) => {
    const files = listing.files.filter((file) => file.family === family);
    let boxes = '';
    for (let i = 0; i < files.length; i += 100) {
      slices.push(files.slice(i, i + 100));
      boxes += `<div class="files" role="none" style="--rows:${slices.at(-1).length}"></div>`;
    }
    return `<section class="family"><h3 id="family-${family}" tabindex="-1">${family}<span class="sum"></span></h3>` +
           `<div role="list" aria-labelledby="family-${family}">${boxes}</div></section>`;
  }).join('');
  const groups = [...families.querySelectorAll('.files')];
  // Laid out once, empty.
  groups.filter((group, i) => {
    group.files = slices[i];
    const {top, bottom} = group.getBoundingClientRect();
    return listing.files.length <= 300 || (bottom > -innerHeight && top < 2 * innerHeight);
  }).forEach(fill);
  summarise();
  setTimeout(openLists, 50);
}

function fill(group) {
  group.innerHTML = group.files.map(rowHtml).join('');
}

function openLists() {
  const group = $('families').querySelector('.files:not(.open)');
  if (group) {
    if (!group.firstChild) fill(group);
    group.classList.add('open');
    setTimeout(openLists, 0);
  }
}

function summarise() {
  const sums = FAMILIES.map(() => ({count: 0, bytes: 0}));
  for (const file of listing.files) {
    const sum = sums[FAMILIES.indexOf(file.family)];
    sum.count++;
    sum.bytes += file.size;
  }
  let bytes = 0;
  $('jump').replaceChildren(...sums.map(({count, bytes: size}, i) => {
    bytes += size;
    $('families').children[i].querySelector('.sum').textContent =
      count ? ` · ${countText(count)}, ${humanSize(size)}` : ' · none';
    const link = element('a', '', `${FAMILIES[i]} (${count})`);
    link.href = `#family-${FAMILIES[i]}`;
    return link;
  }));
  let total = `${countText(listing.files.length)}, ${humanSize(bytes)} in all.`;
  if (listing.files.some((file) => !deletable(file.name))) {
    total += ` Some names are marked "Cannot delete". ${UNDELETABLE}`;
  }
  $('total').textContent = `${total} ${listingProblem() || ''}`.trim();
}

// Names as text: & and < escaped; a deletable name holds neither, nor a quote.
function rowHtml(file) {
  return `<div role="listitem" class="row${file.name === recordingName() ? ' live' : ''}"><bdi class="name">` +
    `${shown(file.name).replace(/&/g, '&amp;').replace(/</g, '&lt;')}</bdi><span class="size" ` +
    `title="${file.digits} bytes">${humanSize(file.size)}</span>${deletable(file.name) ?
      `<button class="quiet" aria-label="Delete ${file.name}">Delete</button>` :
      `<span class="note" title="${UNDELETABLE}">Cannot delete</span>`}</div>`;
}

const labelled = (button) => button.ariaLabel.slice(7);

// Focus on the row, else the one in its place (names descend), else the
// family's new last row, else its heading.
function focusNear(family, name) {
  const section = $('families').children[FAMILIES.indexOf(family)];
  const buttons = [...section?.querySelectorAll('button') || []];
  (buttons.find((button) => labelled(button) <= name) || buttons.at(-1) || section?.firstChild)?.focus();
}

function askForKey(message) {
  sessionStorage.removeItem(KEY_ITEM);
  key = listing = null;
  stale = doubt = false;
  $('families').replaceChildren();
  $('app').hidden = $('forget').hidden = true;
  $('login').hidden = false;
  $('show-key').checked = false;
  $('key').type = 'password';
  if (message) show(message, 'error');
  $('key').select();
  $('key').focus();
}

function after(action, digit) {
  const {kind, name} = action;
  const said = sentence(digit, action);
  const recording = recordingName();
  const now = recording ? `recording ${named(recording)}` : 'no recording';
  if (kind === 'delete') {
    const still = listing.files.some((file) => file.name === name);
    return !still && digit === 4 ?
      [`${named(name)} is no longer on the card; the recorder did not confirm the deletion.`, 'warn'] :
      [`${said} The list ${still ? 'still' : 'no longer'} shows ${named(name)}.`, 'error'];
  }
  if (digit === 0 && listing.known && (kind === 'start' ? !recording : kind === 'stop' && recording)) {
    doubt = true;
    return [`The device answered that recording ${kind === 'start' ? 'started' : 'stopped'}, but it now ` +
            `reports ${now}.`, 'warn'];
  }
  return digit === 0 ? [said, 'ok'] : [`${said} ${kind === 'format' ?
    `The list now shows ${countText(listing.files.length)}` :
    `The state now shows ${listing.known ? now : 'unknown'}`}.`, 'error'];
}

// A command, then the list (or a confirmed deletion's row out). Without a
// listing, what is shown stays, marked, with its place and the focus.
async function act(action, query) {
  let inPlace = false;
  const [reply, list] = await blocked('Working…', async () => {
    const answer = await command(query);
    inPlace = action.kind === 'delete' && !action.live && (answer.digit === 0 || answer.digit === 7);
    stale ||= answer.failure !== undefined;
    return [answer, answer.failure !== undefined || refusesKey(answer.digit) || inPlace ? {} : await readListing()];
  });
  const said = sentence(reply.digit, action);
  if (refusesKey(reply.digit) || list.refused) {
    askForKey(list.refused || said);
    return false;
  }
  doubt = false;
  if (inPlace) {
    removeRow(action.row, action.file);
    show(said, reply.digit ? 'error' : 'ok');
  } else if (reply.failure !== undefined || stale) {
    renderState();
    show(`${reply.failure !== undefined ? `${failed(reply.failure)} Whether the command was carried out is not known.` :
      `${said} The list was not read again: ${list.problem || failed(list.failure)}`} ${OUTDATED}`,
         reply.digit === 0 ? 'warn' : 'error');
  } else {
    render();
    const [text, tone] = after(action, reply.digit);
    renderState();
    show(list.problem ? `${text} ${list.problem}` : text, list.problem && tone === 'ok' ? 'error' : tone);
    return tone === 'ok';
  }
  return reply.digit === 0;
}

function removeRow(row, file) {
  listing.files.splice(listing.files.indexOf(file), 1);
  const group = row.parentNode;
  const list = group.parentNode;
  row.remove();
  if (!group.firstChild) group.remove();
  if (!list.firstChild) list.remove();
  summarise();
}

// True only for the confirming button; Enter alone cancels. Not shown
// modal, which would restyle every row: the page is held, Tab stays in it.
function confirm(title, paragraphs, ok) {
  const dialog = $('confirm');
  const focused = document.activeElement;
  $('confirm-title').textContent = title;
  $('confirm-text').replaceChildren(...paragraphs.filter(Boolean).map((text) => element('p', '', text)));
  $('confirm-ok').textContent = ok;
  dialog.returnValue = '';
  hold(true);
  return new Promise((resolve) => {
    dialog.onclose = () => {
      hold(false);
      focused.focus();
      resolve(dialog.returnValue === 'ok');
    };
    dialog.show();
    $('confirm-cancel').focus();
  });
}
$('confirm').onkeydown = (event) => {
  if (event.key === 'Escape') $('confirm').close();
  if (event.key === 'Tab') {
    event.preventDefault();
    $(event.target.id === 'confirm-ok' ? 'confirm-cancel' : 'confirm-ok').focus();
  }
};

const two = (number) => String(number).padStart(2, '0');

function clockNow() {
  const at = new Date();
  const [y, mo, d, h, mi, s] = [at.getFullYear(), at.getMonth() + 1, at.getDate(), at.getHours(),
                                at.getMinutes(), at.getSeconds()].map(two);
  return {time: `${y}${mo}${d}-${h}${mi}${s}`, shown: `${y}-${mo}-${d} ${h}:${mi}:${s}`};
}

const stopsRecording = (recording) => `${named(recording)} is being recorded: recording stops.`;

// cardkeep does not report the companion: it is not claimed.
async function deleteFile(button) {
  const file = listing.files.find((one) => one.name === labelled(button));
  const {name, family} = file;
  const other = companion(name);
  const live = name === recordingName();
  const ok = await confirm(`Delete ${named(name)}?`, [
    `${named(name)} is removed from the card` +
      (other ? `, and its companion file ${named(other)} too if there is one.` : '.'),
    live && stopsRecording(name),
    'This cannot be undone.',
  ], 'Delete recording');
  if (ok) {
    await act({kind: 'delete', name, row: button.parentNode, file, live}, `delete_file=true&file=${name}`);
    if (!$('app').hidden && !stale) focusNear(family, name);
  }
}

async function formatCard() {
  const withClock = $('with-clock').checked;
  const recording = recordingName();
  const lost = listing ? `${countText(listing.files.length)} in the list` : 'the recordings';
  const ok = await confirm('Format the card?', [
    `Everything on the card is erased: ${lost}, their companion files and any other file.`,
    recording && stopsRecording(recording),
    withClock ? `First the device clock is set to this browser's time (${clockNow().shown}).` :
                'The device clock is left as it is.',
    'This cannot be undone.',
  ], 'Erase and format');
  if (ok) {
    const clock = withClock && clockNow();  // taken as late as possible
    await act({kind: 'format', ...clock}, `format_sd=true${clock ? `&time=${clock.time}` : ''}`);
  }
}

// linkcycle tells no outcome: the page asks for the state until it answers.
async function restartAccessPoint() {
  const ok = await confirm('Restart the access point?', [
    'The device\'s Wi-Fi goes down while it restarts, so your connection drops, and you may have ' +
    'to join the Wi-Fi again.',
  ], 'Restart access point');
  if (!ok) return;
  const asked = 'The device was asked to restart its access point; it does not report whether that ' +
                'worked. It plays one tone when the access point is back, and a row of tones when it ' +
                'could not restart it.';
  const whole = new AbortController();
  const clock = setTimeout(() => whole.abort(), BACK_MS);
  const silent = (reply) => reply.network || reply.late || reply.failure?.startsWith('did not');
  const list = await blocked('Asking the device to restart its access point…', async () => {
    let reply = await request(`cgi-bin/linkcycle?key=${key}`, BACK_MS, 'the restart', whole.signal);
    if (reply.failure && !silent(reply)) return {answer: failed(reply.failure)};
    show(`${asked} Waiting for the device to answer again…`, 'info');
    reply = {failure: 'did not answer', late: true};
    while (!whole.signal.aborted && !waiting.signal.aborted) {
      await pause(PAUSE_MS, whole.signal);
      reply = await readListing(POLL_MS, whole.signal);
      if (!silent(reply)) break;
    }
    return waiting.signal.aborted ? {failure: null} : reply;
  });
  clearTimeout(clock);
  if (list.answer) {
    show(list.answer, 'error');
  } else if (list.refused) {
    askForKey(`${asked} ${list.refused}`);
  } else if (list.failure !== undefined || stale) {
    renderState();
    const stopped = list.failure === null;
    show(`${asked} ${stopped ? 'You stopped waiting, so the outcome is not known. Join its Wi-Fi again if ' +
                               'it is gone, then choose Refresh list to check.' :
      silent(list) ? `The device has not answered for ${BACK_MS / 1000} seconds. Join its Wi-Fi again; if it ` +
                     'played a row of tones, or none, switch it off and on.' :
      list.problem || failed(list.failure)}`, stopped ? 'warn' : 'error');
  } else {
    render();
    show(`${asked} The device answers again.${list.problem ? ` ${list.problem}` : ''}`,
         list.problem ? 'error' : 'info');
  }
}

// A key is kept only once checked: by a listing or a digit given after it.
async function unlock(candidate) {
  key = candidate;
  const list = await blocked('Checking the key…', () => readListing());
  if (list.refused || list.failure !== undefined) {
    askForKey(list.refused || (list.failure === null ? 'The key was not checked: you stopped waiting.' :
      `The device could not check the key: it ${list.failure}.`));
    return;
  }
  sessionStorage.setItem(KEY_ITEM, key);
  $('login').hidden = true;
  $('app').hidden = $('forget').hidden = false;
  $('key').value = '';
  render();
  show(list.problem ? `Key accepted, but ${list.problem[0].toLowerCase()}${list.problem.slice(1)}` :
                      'Key accepted.', list.problem ? 'error' : 'ok');
  $('state-title').focus();
}

$('key-form').onsubmit = (event) => {
  event.preventDefault();
  const problem = keyProblem($('key').value);
  if (problem) {
    show(problem, 'error');
    $('key').focus();
  } else if (!busy) {
    unlock($('key').value);
  }
};
$('show-key').onchange = (event) => { $('key').type = event.target.checked ? 'text' : 'password'; };
$('forget').onclick = () => {
  askForKey(null);
  show('The key is forgotten in this tab.', 'info');
};
$('cancel').onclick = () => waiting.abort();
$('refresh').onclick = async () => {
  const list = await blocked('Reading the list…', () => readListing());
  if (list.refused) {
    askForKey(list.refused);
  } else if (stale) {
    renderState();
    show(`${list.problem || failed(list.failure)} ${OUTDATED}`, 'error');
  } else {
    render();
    show(list.problem || sentence(0, {kind: 'list'}), list.problem ? 'error' : 'ok');
  }
};
// Focus after Start on Stop, after Stop on Start, after an error where it was.
for (const [id, other, query] of [['start', 'stop', 'play=true'], ['stop', 'start', 'stop=true']]) {
  $(id).onclick = async () => {
    const done = await act({kind: id}, query);
    if (!$('app').hidden) (done ? [other, id] : [id, other]).map($).find((button) => !button.disabled)?.focus();
  };
}
$('format').onclick = formatCard;
$('restart').onclick = restartAccessPoint;
$('families').onclick = (event) => {
  const button = event.target.closest('button');
  if (button && !busy) deleteFile(button);
};

if (key !== null && !keyProblem(key)) {
  unlock(key);
} else {
  askForKey(null);
}
})();
