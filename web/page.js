// The device's control page. It speaks only the query interface of the two
// CGI programs: every answer of cardkeep ends in one result digit, linkcycle
// answers with its header alone. Card names are untrusted and reach the
// document through textContent only.
'use strict';
(() => {
  const KEY_ITEM = 'recorder.key';  // sessionStorage only: gone with the tab
  const CARDKEEP = 'cgi-bin/cardkeep';
  const LINKCYCLE = 'cgi-bin/linkcycle';
  const TIMEOUT_MS = 15000;
  // A restart takes at least 2 s and up to about 25 s when hostapd lingers.
  const RESTART_TIMEOUT_MS = 60000;
  const FAMILIES = ['rec', 'pmr', 'evt'];

  const $ = (id) => document.getElementById(id);
  let key = sessionStorage.getItem(KEY_ITEM);
  // The last list read: {state, files, unreadable, cardUnreadable}; null
  // when the last reading said nothing usable.
  let listing = null;
  let busy = false;

  // What each result digit means, per command where it differs. The
  // programs do not decode the query, so the page never encodes it either.
  const SENTENCES = {
    0: {
      list: 'List updated.',
      delete: (a) => `Deleted ${a.name} and its companion file.`,
      format: (a) => (a.time ? `Clock set to ${a.shown}; card formatted.` : 'Card formatted.'),
      start: 'Recording started.',
      stop: 'Recording stopped.',
    },
    1: 'The device has no usable access key file, so it accepts no key right now. ' +
       'Enter the key again in a moment.',
    2: 'The web server passed the request on without its query. Reload the page and try again.',
    3: {
      any: 'The device refused the key. Enter it again.',
    },
    4: {
      any: 'The recorder did not answer in time. Try again.',
      delete: (a) => `The recorder did not answer in time. ${a.name} and its companion were ` +
                     'removed from the card all the same.',
    },
    5: 'The recorder refused to report its state. Try again in a moment.',
    6: {
      list: 'The card cannot be read. Check that a card is inserted.',
      format: 'The device clock could not be set, so the card was not formatted.',
    },
    7: {
      delete: (a) => `${a.name} is no longer on the card.`,
    },
    8: {
      // Also the answer when the card kept the file (locked, read-only or
      // not writable), and then the recorder was never told.
      delete: (a) => `Deleting ${a.name} failed: either the card kept it (a locked or read-only card), ` +
                     'or it was removed and the recorder then reported a failure. The list shows what is ' +
                     'on the card now.',
      format: 'The recorder could not format the card.',
      start: 'The recorder could not start recording.',
      stop: 'The recorder could not stop recording.',
    },
  };

  function sentence(digit, action) {
    const entry = SENTENCES[digit];
    let text = typeof entry === 'object' ? (entry[action.kind] || entry.any) : entry;
    if (typeof text === 'function') {
      text = text(action);
    }
    return text || `The device answered ${digit}, which this page does not know for this request.`;
  }

  function show(text, tone) {
    const result = $('result');
    result.textContent = text;
    result.className = 'result ' + tone;
    result.hidden = false;
  }

  // --- talking to the device ---------------------------------------------

  // A key goes into the query as it is: the programs compare it byte for
  // byte without decoding, so characters that a browser would encode, or
  // that split the query, can never match.
  function keyProblem(text) {
    if (text.length === 0) {
      return 'Enter the access key.';
    }
    if (text.length > 127) {
      return 'An access key has at most 127 characters.';
    }
    if (!/^[\x21-\x7e]+$/.test(text) || /["#&'<=>]/.test(text)) {
      return 'This key holds a space, a character outside plain ASCII, or one of " # & \' < = >, ' +
             'which cannot be sent to the device.';
    }
    return null;
  }

  // Resolves to {status, body} for an HTTP success, otherwise to {failure:
  // sentence}, with `network` set when no answer came at all; never rejects.
  async function request(url, timeoutMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      const response = await fetch(url, {cache: 'no-store', credentials: 'omit', signal: abort.signal});
      const bytes = await response.arrayBuffer();
      const body = new TextDecoder('utf-8').decode(bytes);
      if (!response.ok) {
        return {failure: `The device answered with an error (HTTP ${response.status}), not a result. ` +
                         'Nothing is known to have happened.', status: response.status, body};
      }
      return {status: response.status, body};
    } catch (error) {
      if (abort.signal.aborted) {
        return {failure: `The device did not answer within ${timeoutMs / 1000} seconds. ` +
                         'Check that you are still on its Wi-Fi, then try again.', network: true};
      }
      return {failure: 'The device could not be reached (network error). ' +
                       'Check that you are still on its Wi-Fi, then try again.', network: true};
    } finally {
      clearTimeout(timer);
    }
  }

  // Resolves to {digit, body before it}, or to {failure: sentence}.
  async function cardkeep(query) {
    const answer = await request(`${CARDKEEP}?key=${key}&${query}`, TIMEOUT_MS);
    if (answer.failure) {
      return answer;
    }
    const last = answer.body.slice(-1);
    if (!/^[0-8]$/.test(last)) {
      return {failure: 'The device answered, but not with a result (its answer does not end in a ' +
                       'result digit). Nothing is known to have happened.'};
    }
    return {digit: Number(last), body: answer.body.slice(0, -1)};
  }

  // Lines "recording <state>" and "<name>,<size>", split at the last comma:
  // a name may hold commas, a size never does. A name holding a line end
  // breaks its line apart; such pieces are counted, not shown.
  function parseListing(body) {
    const lines = body.split('\n');
    if (!lines[0].startsWith('recording ') || lines[lines.length - 1] !== '') {
      return null;
    }
    const result = {state: lines[0].slice('recording '.length), files: [], unreadable: 0};
    for (const line of lines.slice(1, -1)) {
      const comma = line.lastIndexOf(',');
      const size = line.slice(comma + 1);
      const name = line.slice(0, comma);
      const family = FAMILIES.find((prefix) => name.startsWith(prefix));
      if (comma < 1 || !/^\d+$/.test(size) || !family) {
        result.unreadable++;
        continue;
      }
      result.files.push({name, family, size});
    }
    return result;
  }

  // --- showing what the device said ---------------------------------------

  function humanSize(bytes) {
    if (bytes < 1000) {
      return `${bytes} B`;
    }
    const units = ['kB', 'MB', 'GB', 'TB', 'PB'];
    let value = bytes / 1000;
    let unit = 0;
    while (value >= 999.95 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    return `${value < 99.95 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
  }

  function countText(count) {
    return count === 1 ? '1 recording' : `${count} recordings`;
  }

  // Names the cardkeep delete request accepts: it refuses the others.
  function deletable(name) {
    return /^[A-Za-z0-9_-][A-Za-z0-9._-]{0,62}$/.test(name);
  }

  const UNDELETABLE = 'The device deletes only names of up to 63 letters, digits, dots, dashes and ' +
                      'underscores, not starting with a dot.';

  function companion(name) {
    const match = /^(.*)\.[^.]{3}$/.exec(name);
    return match ? `${match[1]}.dat` : null;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined) {
      node.textContent = text;
    }
    return node;
  }

  function recordingName(state) {
    return state === 'null' || state === 'stop' ? null : state;
  }

  function renderState() {
    const recording = listing ? recordingName(listing.state) : null;
    const state = $('state');
    state.replaceChildren();
    if (!listing) {
      state.textContent = 'Unknown: the last request did not say.';
    } else if (recording) {
      state.append(element('span', 'dot', ''), 'Recording ', element('strong', 'name', recording));
    } else {
      state.textContent = 'Idle';
    }
    state.classList.toggle('live', Boolean(recording));
    $('start').disabled = busy || Boolean(recording);
    $('stop').disabled = busy || Boolean(listing && !recording);
  }

  function renderFiles() {
    const families = $('families');
    families.replaceChildren();
    if (!listing || listing.cardUnreadable) {
      $('total').textContent = listing ? 'The card cannot be read.' : 'The list could not be read.';
      return;
    }
    const recording = recordingName(listing.state);
    let totalBytes = 0;
    for (const family of FAMILIES) {
      const files = listing.files.filter((file) => file.family === family);
      const bytes = files.reduce((sum, file) => sum + Number(file.size), 0);
      totalBytes += bytes;
      const section = element('section', 'family');
      section.setAttribute('aria-label', `${family} recordings`);
      const head = element('h3', null, family);
      head.append(element('span', 'sum', files.length ? ` · ${countText(files.length)}, ${humanSize(bytes)}` :
                                                       ' · none'));
      section.append(head);
      if (files.length) {
        const list = element('ul', 'files');
        for (const file of files) {
          list.append(fileItem(file, file.name === recording));
        }
        section.append(list);
      }
      families.append(section);
    }
    let total = `${countText(listing.files.length)}, ${humanSize(totalBytes)} in all.`;
    if (listing.files.some((file) => !deletable(file.name))) {
      total += ` Some names are marked "Cannot delete": ${UNDELETABLE.charAt(0).toLowerCase()}${UNDELETABLE.slice(1)}`;
    }
    if (listing.unreadable) {
      total += ` ${listing.unreadable} line(s) of the list could not be read.`;
    }
    $('total').textContent = total;
  }

  function fileItem(file, live) {
    const item = element('li', live ? 'live' : null);
    item.append(element('span', 'name', file.name));
    const size = element('span', 'size', humanSize(Number(file.size)));
    size.title = `${file.size} bytes`;
    item.append(size);
    if (!deletable(file.name)) {
      const note = element('span', 'note', 'Cannot delete');
      note.title = UNDELETABLE;
      item.append(note);
      return item;
    }
    const remove = element('button', 'quiet', 'Delete');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Delete ${file.name}`);
    remove.addEventListener('click', () => deleteFile(file.name));
    item.append(remove);
    return item;
  }

  function setBusy(value) {
    busy = value;
    for (const button of document.querySelectorAll('#app button, #forget')) {
      button.disabled = value;
    }
    if (!value) {
      renderFiles();  // restores the per-name state of the delete buttons
    }
    renderState();
    $('app').setAttribute('aria-busy', String(value));
  }

  function askForKey(message) {
    sessionStorage.removeItem(KEY_ITEM);
    key = null;
    listing = null;
    $('app').hidden = true;
    $('forget').hidden = true;
    $('login').hidden = false;
    if (message) {
      show(message, 'error');
    }
    $('key').select();
    $('key').focus();
  }

  const refusesKey = (digit) => digit === 1 || digit === 2 || digit === 3;

  // Reads the list into `listing` (null when it says nothing usable).
  // Resolves to {refused: sentence} when the device refused the key,
  // otherwise to {problem: sentence or null}.
  async function readListing() {
    const answer = await cardkeep('get_filelist=true');
    listing = null;
    if (answer.failure) {
      return {problem: answer.failure};
    }
    if (refusesKey(answer.digit)) {
      return {refused: sentence(answer.digit, {kind: 'list'})};
    }
    if (answer.digit === 0 || answer.digit === 6) {
      listing = parseListing(answer.body);
      if (!listing) {
        return {problem: 'The device answered with a list this page cannot read.'};
      }
      listing.cardUnreadable = answer.digit === 6;
    }
    return {problem: answer.digit === 0 ? null : sentence(answer.digit, {kind: 'list'})};
  }

  // Runs one command, then reads the list again, as after every action.
  async function act(action, query) {
    if (busy) {
      return;
    }
    setBusy(true);
    show('Working…', 'info');
    const answer = await cardkeep(query);
    if (!answer.failure && refusesKey(answer.digit)) {
      setBusy(false);
      askForKey(sentence(answer.digit, action));
      return;
    }
    let text = answer.failure || sentence(answer.digit, action);
    let ok = !answer.failure && answer.digit === 0;
    const list = await readListing();
    setBusy(false);
    if (list.refused) {
      askForKey(`${text} ${list.refused}`);
      return;
    }
    if (list.problem && list.problem !== answer.failure) {
      text += ` The list was not refreshed: ${list.problem}`;
      ok = false;
    }
    show(text, ok ? 'ok' : 'error');
    $('result').focus();
  }

  // --- confirmations -----------------------------------------------------

  // Shows the dialog; resolves true only for the confirming button. Cancel
  // has the focus, so Enter alone loses nothing.
  function confirm(title, paragraphs, ok) {
    const dialog = $('confirm');
    $('confirm-title').textContent = title;
    $('confirm-text').replaceChildren(...paragraphs.map((text) => element('p', null, text)));
    $('confirm-ok').textContent = ok;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), {once: true});
      dialog.showModal();
      $('confirm-cancel').focus();
    });
  }

  function two(number) {
    return String(number).padStart(2, '0');
  }

  // The browser's local time as the device takes it: YYYYMMDD-hhmmss.
  function clockNow() {
    const now = new Date();
    const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
    const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
    return {
      time: `${date}-${time}`,
      shown: `${date.slice(0, 4)}-${date.slice(4, 6)}-${date.slice(6)} ` +
             `${time.slice(0, 2)}:${time.slice(2, 4)}:${time.slice(4)}`,
    };
  }

  async function deleteFile(name) {
    const other = companion(name);
    const ok = await confirm(`Delete ${name}?`, [
      other ? `${name} and its companion file ${other} are removed from the card.` :
              `${name} is removed from the card.`,
      'This cannot be undone.',
    ], 'Delete recording');
    if (ok) {
      await act({kind: 'delete', name}, `delete_file=true&file=${name}`);
    }
  }

  async function formatCard() {
    const withClock = $('with-clock').checked;
    const lost = listing ? `${countText(listing.files.length)} in the list` : 'the recordings';
    const ok = await confirm('Format the card?', [
      `Everything on the card is erased: ${lost}, their companion files and any other file.`,
      withClock ? `First the device clock is set to this browser's time (${clockNow().shown}).` :
                  'The device clock is left as it is.',
      'This cannot be undone.',
    ], 'Erase and format');
    if (!ok) {
      return;
    }
    if (!withClock) {
      await act({kind: 'format'}, 'format_sd=true');
      return;
    }
    const clock = clockNow();  // taken as late as possible
    await act({kind: 'format', time: clock.time, shown: clock.shown},
              `format_sd=true&time=${clock.time}`);
  }

  async function restartAccessPoint() {
    if (busy) {
      return;
    }
    const ok = await confirm('Restart the access point?', [
      'Your connection to the device drops while its Wi-Fi restarts. It may take up to a minute ' +
      'before you can join the Wi-Fi again; then refresh the list.',
    ], 'Restart access point');
    if (!ok) {
      return;
    }
    setBusy(true);
    show('Restarting the access point…', 'info');
    const answer = await request(`${LINKCYCLE}?key=${key}`, RESTART_TIMEOUT_MS);
    if (answer.network) {
      show('The connection dropped before the device answered, as it may while the access point ' +
           'restarts. Rejoin the device\'s Wi-Fi (up to a minute), then refresh the list.', 'error');
    } else if (answer.failure) {
      show(answer.failure, 'error');
    } else {
      const list = await readListing();
      let text = 'The access point was restarted. The device plays one tone when it is back, and a ' +
                 'repeated tone when it could not restart it. If the page stops answering, rejoin ' +
                 'the device\'s Wi-Fi; that may take up to a minute.';
      if (list.refused) {
        setBusy(false);
        askForKey(list.refused);
        return;
      }
      if (list.problem) {
        text += ` The list was not refreshed: ${list.problem}`;
      }
      show(text, list.problem ? 'error' : 'ok');
    }
    setBusy(false);
    $('result').focus();
  }

  // --- wiring --------------------------------------------------------------

  // Reads the list with the page busy and `message` showing; asks for the
  // key again when the device refuses it.
  async function listWhileBusy(message) {
    setBusy(true);
    show(message, 'info');
    const list = await readListing();
    setBusy(false);
    if (list.refused) {
      askForKey(list.refused);
    }
    return list;
  }

  async function unlock(candidate) {
    key = candidate;
    const list = await listWhileBusy('Checking the key…');
    if (list.refused) {
      return;
    }
    sessionStorage.setItem(KEY_ITEM, key);
    $('login').hidden = true;
    $('app').hidden = false;
    $('forget').hidden = false;
    $('key').value = '';
    show(list.problem ? `Key accepted, but ${list.problem[0].toLowerCase()}${list.problem.slice(1)}` :
                        'Key accepted.', list.problem ? 'error' : 'ok');
    $('state-title').focus();
  }

  $('key-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const candidate = $('key').value;
    const problem = keyProblem(candidate);
    if (problem) {
      show(problem, 'error');
      $('key').focus();
      return;
    }
    unlock(candidate);
  });
  $('show-key').addEventListener('change', (event) => {
    $('key').type = event.target.checked ? 'text' : 'password';
  });
  $('forget').addEventListener('click', () => {
    askForKey(null);
    show('The key is forgotten in this tab.', 'info');
  });
  $('refresh').addEventListener('click', async () => {
    const list = await listWhileBusy('Reading the list…');
    if (!list.refused) {
      show(list.problem || sentence(0, {kind: 'list'}), list.problem ? 'error' : 'ok');
    }
  });
  $('start').addEventListener('click', () => act({kind: 'start'}, 'play=true'));
  $('stop').addEventListener('click', () => act({kind: 'stop'}, 'stop=true'));
  $('format').addEventListener('click', formatCard);
  $('restart').addEventListener('click', restartAccessPoint);

  if (key !== null && !keyProblem(key)) {
    unlock(key);
  } else {
    askForKey(null);
  }
})();
