// The device's control page. It speaks only the query interface of the two
// CGI programs and tells only what their answers say. Card names are
// untrusted: they reach the document as text only, isolated for
// bidirectional text, with control characters made visible.
'use strict';
(() => {
  const KEY_ITEM = 'recorder.key';  // sessionStorage only: gone with the tab
  const CARDKEEP = 'cgi-bin/cardkeep';
  const LINKCYCLE = 'cgi-bin/linkcycle';
  const ACTION_MS = 15000;  // one action's wait, over all its requests
  const RESTART_MS = 60000;  // up to 11 kills a second apart, then 11 tones
  // After a restart: a state request every few seconds, for up to 90 s.
  const PAUSE_MS = 3000;
  const POLL_MS = 5000;
  const BACK_MS = 90000;
  const FAMILIES = ['rec', 'pmr', 'evt'];

  const $ = (id) => document.getElementById(id);
  let key = sessionStorage.getItem(KEY_ITEM);
  // The last list read: {state, files: [{name, family, size}], unreadable,
  // cardUnreadable}, or null.
  let listing = null;
  let busy = false;

  // Control and format characters (a right-to-left override among them)
  // made visible, so that a name cannot hide or reorder what follows it.
  const shown = (text) => text.replace(/[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu, (c) => {
    const code = c.codePointAt(0);
    return code < 32 ? String.fromCharCode(0x2400 + code) : code === 127 ? '\u2421' :
      `[U+${code.toString(16).toUpperCase().padStart(4, '0')}]`;
  });
  // The same, isolated within a sentence (first-strong isolate ... pop).
  const named = (name) => `\u2068${shown(name)}\u2069`;

  // What each result digit means, per command where it differs. The
  // programs do not decode the query, so the page never encodes it either.
  const SENTENCES = {
    0: {
      list: 'List updated.',
      delete: (a) => `Deleted ${named(a.name)}${companion(a.name) ? ' and its companion file' : ''}.`,
      format: (a) => (a.time ? `Clock set to ${a.shown}; card formatted.` : 'Card formatted.'),
      start: 'Recording started.',
      stop: 'Recording stopped.',
    },
    1: 'The device has no usable access key file, so it accepts no key right now. ' +
       'Enter the key again in a moment.',
    2: 'The web server passed the request on without its query. Reload the page and try again.',
    3: 'The device refused the key. Enter it again.',
    4: {
      list: 'The recorder did not answer in time. Try again.',
      any: 'The recorder did not confirm in time.',
    },
    5: 'The recorder refused to report its state. Try again in a moment.',
    6: {
      list: 'The card cannot be read. Check that a card is inserted.',
      format: 'The device clock could not be set, so the card was not formatted.',
    },
    7: {
      delete: (a) => `${named(a.name)} is no longer on the card.`,
    },
    8: {
      // The card kept the file, or the recorder failed after the removal.
      delete: 'The device reported that the deletion failed.',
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

  // --- talking to the device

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

  const pause = (ms) => new Promise((go) => setTimeout(go, ms));

  // Resolves to {body} for an HTTP success, otherwise to {failure: sentence},
  // with `network` when no answer came within `ms`.
  async function request(url, ms) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), ms);
    try {
      const response = await fetch(url, {cache: 'no-store', credentials: 'omit', signal: abort.signal});
      const body = await response.text();
      return response.ok ? {body} : {failure: `The device answered with an error (HTTP ${response.status}), ` +
                                              'not a result.'};
    } catch {
      return {network: true, failure: (abort.signal.aborted ?
        `The device did not answer in time (this page waits ${ACTION_MS / 1000} seconds for an action).` :
        'The device could not be reached (network error).') + ' Check that you are still on its Wi-Fi.'};
    } finally {
      clearTimeout(timer);
    }
  }

  function unexpected(body) {
    return {failure: body ? `The device gave an answer this page does not know: ` +
                            `"${shown(body.slice(0, 40))}${body.length > 40 ? '…' : ''}".` :
                            'The device gave an empty answer.'};
  }

  // A command's answer is one digit: resolves to {digit}, else {failure}.
  async function command(query, ms) {
    const answer = await request(`${CARDKEEP}?key=${key}&${query}`, ms);
    if (answer.failure) {
      return answer;
    }
    return /^\d$/.test(answer.body) ? {digit: Number(answer.body)} : unexpected(answer.body);
  }

  const refusesKey = (digit) => digit === 1 || digit === 2 || digit === 3;

  // Reads the list into `listing`: "recording <state>", lines "<name>,<size>"
  // and 0; or the state line and 6 (card unreadable); or a digit alone.
  // Resolves to {refused}, or to {problem: sentence or null, network}.
  async function readListing(ms) {
    const answer = await request(`${CARDKEEP}?key=${key}&get_filelist=true`, ms);
    listing = null;
    if (answer.failure) {
      return {problem: answer.failure, network: answer.network};
    }
    const body = answer.body;
    const head = body.indexOf('\n') + 1;  // where the state line ends
    const tail = body.lastIndexOf('\n') + 1;  // where the digit stands
    const last = body.slice(tail);
    const listed = body.startsWith('recording ') && head && (last === '0' || last === '6' && tail === head);
    if (!listed && !/^[1-57-9]$/.test(body)) {
      return {problem: unexpected(body).failure};
    }
    const digit = Number(body.slice(-1));
    if (refusesKey(digit)) {
      return {refused: sentence(digit, {kind: 'list'})};
    }
    if (listed) {
      listing = {state: body.slice('recording '.length, head - 1), files: [], unreadable: 0,
                 cardUnreadable: digit === 6};
      // Split at the last comma: a name may hold commas, a size never does.
      // Pieces of a name holding a line end are counted, not shown.
      for (const line of body.slice(head, tail).split('\n').slice(0, -1)) {
        const comma = line.lastIndexOf(',');
        const name = line.slice(0, comma);
        const size = line.slice(comma + 1);
        const family = FAMILIES.find((prefix) => name.startsWith(prefix));
        if (comma < 1 || !/^\d+$/.test(size) || !family) {
          listing.unreadable++;
        } else {
          listing.files.push({name, family, size: Number(size)});
        }
      }
    }
    return {problem: digit === 0 ? null : sentence(digit, {kind: 'list'})};
  }

  // Runs `work` with the actions blocked by one inert container; then gives
  // back the focus that inert took.
  async function blocked(message, work) {
    const focused = document.activeElement;
    busy = $('app').inert = $('forget').disabled = true;
    show(message, 'info');
    const result = await work();
    busy = $('app').inert = $('forget').disabled = false;
    focused.focus({preventScroll: true});
    return result;
  }

  // --- showing what the device said

  function humanSize(bytes) {
    const units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];
    let value = bytes;
    let unit = 0;
    while (value >= 999.95 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    return `${!unit ? value : value < 99.95 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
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

  // cardkeep removes "<base>.dat" with "<base>.<3 letters or digits>".
  function companion(name) {
    const match = /^(.+)\.[A-Za-z0-9]{3}$/.exec(name);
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

  function recordingName() {
    return listing && listing.state !== 'null' && listing.state !== 'stop' ? listing.state : null;
  }

  function renderState() {
    const recording = recordingName();
    const state = $('state');
    if (!listing) {
      state.textContent = 'Unknown: the last request did not say.';
    } else if (recording) {
      state.replaceChildren(element('span', 'dot', ''), 'Recording ', element('bdi', 'name', shown(recording)));
    } else {
      state.textContent = 'Idle';
    }
    state.classList.toggle('live', Boolean(recording));
    $('start').disabled = Boolean(recording);
    $('stop').disabled = Boolean(listing && !recording);
  }

  // Builds the list off the document and puts it in at once; no row is
  // measured. Rows come in lists of up to 100, laid out only on screen.
  function render() {
    renderState();
    const families = $('families');
    if (!listing || listing.cardUnreadable) {
      families.replaceChildren();
      $('total').textContent = listing ? 'The card cannot be read.' : 'The list could not be read.';
      return;
    }
    const recording = recordingName();
    const all = document.createDocumentFragment();
    for (const family of FAMILIES) {
      const section = element('section', 'family');
      section.setAttribute('aria-label', `${family} recordings`);
      const head = element('h3', null, family);
      head.tabIndex = -1;
      head.append(element('span', 'sum'));
      section.append(head);
      let list = null;
      for (const file of listing.files) {
        if (file.family === family) {
          if (!list || list.childElementCount === 100) {
            list = section.appendChild(element('ul', 'files'));
          }
          list.append(fileItem(file, file.name === recording));
        }
      }
      list?.style.setProperty('--rows', list.childElementCount);
      all.append(section);
    }
    families.replaceChildren(all);
    summarise();
  }

  // The family headings' and the total's counts and sizes.
  function summarise() {
    const sums = FAMILIES.map(() => ({count: 0, bytes: 0}));
    for (const file of listing.files) {
      const sum = sums[FAMILIES.indexOf(file.family)];
      sum.count++;
      sum.bytes += file.size;
    }
    let bytes = 0;
    sums.forEach((sum, i) => {
      bytes += sum.bytes;
      $('families').children[i].querySelector('.sum').textContent =
        sum.count ? ` · ${countText(sum.count)}, ${humanSize(sum.bytes)}` : ' · none';
    });
    let total = `${countText(listing.files.length)}, ${humanSize(bytes)} in all.`;
    if (listing.files.some((file) => !deletable(file.name))) {
      total += ` Some names are marked "Cannot delete". ${UNDELETABLE}`;
    }
    if (listing.unreadable) {
      total += ` ${listing.unreadable} line(s) of the list could not be read.`;
    }
    $('total').textContent = total;
  }

  // Rows are copies of these: quicker than building their parts.
  const ROWS = [element('span', 'note', 'Cannot delete'), element('button', 'quiet', 'Delete')].map((last) => {
    const row = element('li');
    row.append(element('bdi', 'name'), element('span', 'size'), last);
    return row;
  });
  ROWS[0].lastChild.title = UNDELETABLE;

  function fileItem(file, live) {
    const deletes = deletable(file.name);
    const item = ROWS[Number(deletes)].cloneNode(true);
    const [name, size, last] = item.children;
    item.file = file;
    if (live) {
      item.className = 'live';
    }
    name.textContent = shown(file.name);
    size.textContent = humanSize(file.size);
    size.title = `${file.size} bytes`;
    if (deletes) {
      last.setAttribute('aria-label', `Delete ${file.name}`);
    }
    return item;
  }

  // After a deletion: focus on the row if still there, else on the one in its
  // place (names descend), else on the family's last row, else its heading.
  function focusNear(family, name) {
    const section = $('families').children[FAMILIES.indexOf(family)];
    if (!section) {
      return;
    }
    const rows = [...section.querySelectorAll('li')].filter((row) => row.lastChild.tagName === 'BUTTON');
    const row = rows.find((candidate) => candidate.file.name <= name) || rows[rows.length - 1];
    (row ? row.lastChild : section.firstChild).focus();
  }

  function askForKey(message) {
    sessionStorage.removeItem(KEY_ITEM);
    key = null;
    listing = null;
    $('families').replaceChildren();
    $('app').hidden = true;
    $('forget').hidden = true;
    $('login').hidden = false;
    $('show-key').checked = false;
    $('key').type = 'password';
    if (message) {
      show(message, 'error');
    }
    $('key').select();
    $('key').focus();
  }

  // What the list read after an action shows about it.
  function now(action) {
    if (action.kind === 'delete') {
      return `The list ${listing.files.some((file) => file.name === action.name) ? 'still' : 'no longer'} ` +
             `shows ${named(action.name)}.`;
    }
    if (action.kind === 'format') {
      return `The list now shows ${countText(listing.files.length)}.`;
    }
    const recording = recordingName();
    return `The state now shows ${recording ? `recording ${named(recording)}` : 'idle'}.`;
  }

  // Runs one command, then reads the list within the same time (a confirmed
  // deletion takes its row out instead); without an answer the time is up.
  async function act(action, query) {
    const end = Date.now() + ACTION_MS;
    let inPlace = false;
    const [answer, list] = await blocked('Working…', async () => {
      const reply = await command(query, ACTION_MS);
      if (reply.network) {
        listing = null;
        return [reply, {}];
      }
      inPlace = action.kind === 'delete' && !action.live && (reply.digit === 0 || reply.digit === 7);
      return [reply, refusesKey(reply.digit) || inPlace ? {} : await readListing(end - Date.now())];
    });
    let text = answer.failure || sentence(answer.digit, action);
    if (refusesKey(answer.digit) || list.refused) {
      askForKey(list.refused ? `${text} ${list.refused}` : text);
      return;
    }
    if (inPlace) {
      removeRow(action.row);
    } else {
      render();
    }
    if (answer.network) {
      text += ' Whether the command was carried out is not known: refresh the list once the device answers.';
    } else if (list.problem) {
      text += ` The list was not refreshed: ${list.problem}`;
    } else if (answer.digit !== 0 && !inPlace) {
      text += ` ${now(action)}`;
    }
    show(text, answer.digit === 0 && !list.problem ? 'ok' : 'error');
  }

  function removeRow(row) {
    listing.files.splice(listing.files.indexOf(row.file), 1);
    const list = row.parentNode;
    row.remove();
    if (!list.firstChild) {
      list.remove();
    }
    summarise();
  }

  // --- confirmations

  // Resolves true only for the confirming button. Cancel has the focus, so
  // Enter alone loses nothing. Empty paragraphs are left out.
  function confirm(title, paragraphs, ok) {
    const dialog = $('confirm');
    $('confirm-title').textContent = title;
    $('confirm-text').replaceChildren(...paragraphs.filter(Boolean).map((text) => element('p', null, text)));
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

  const stopsRecording = (recording) => `${named(recording)} is being recorded: recording stops.`;

  async function deleteFile(row) {
    const {name, family} = row.file;
    const other = companion(name);
    const live = name === recordingName();
    const ok = await confirm(`Delete ${named(name)}?`, [
      other ? `${named(name)} and its companion file ${named(other)} are removed from the card.` :
              `${named(name)} is removed from the card.`,
      live && stopsRecording(name),
      'This cannot be undone.',
    ], 'Delete recording');
    if (ok) {
      await act({kind: 'delete', name, row, live}, `delete_file=true&file=${name}`);
      if (!$('app').hidden) {
        focusNear(family, name);
      }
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

  // linkcycle's answer, if any, tells nothing of the outcome: the page says
  // what the tones mean and waits for the device to answer again.
  async function restartAccessPoint() {
    const ok = await confirm('Restart the access point?', [
      'The device\'s Wi-Fi goes down while it restarts, so your connection drops, and you may have ' +
      'to join the Wi-Fi again.',
    ], 'Restart access point');
    if (!ok) {
      return;
    }
    const asked = 'The device was asked to restart its access point; it does not report whether that ' +
                  'worked. It plays one tone when the access point is back, and a row of tones when it ' +
                  'could not restart it.';
    const list = await blocked('Asking the device to restart its access point…', async () => {
      const answer = await request(`${LINKCYCLE}?key=${key}`, RESTART_MS);
      if (answer.failure && !answer.network) {
        return {answer: answer.failure};
      }
      show(`${asked} Waiting for the device to answer again…`, 'info');
      let waiting = true;
      const timer = setTimeout(() => {
        waiting = false;
      }, BACK_MS);
      let reading;
      do {
        await pause(PAUSE_MS);
        reading = await readListing(POLL_MS);
      } while (reading.network && waiting);
      clearTimeout(timer);
      return reading;
    });
    if (list.answer) {
      show(list.answer, 'error');
    } else if (list.refused) {
      askForKey(`${asked} ${list.refused}`);
    } else if (list.network) {
      render();
      show(`${asked} The device has not answered for ${BACK_MS / 1000} seconds. Join its Wi-Fi again; if ` +
           'it played a row of tones, or none, switch it off and on.', 'error');
    } else {
      render();
      show(`${asked} The device answers again.` +
           (list.problem ? ` The list was not refreshed: ${list.problem}` : ''), list.problem ? 'error' : 'info');
    }
  }

  // --- wiring

  async function unlock(candidate) {
    key = candidate;
    const list = await blocked('Checking the key…', () => readListing(ACTION_MS));
    if (list.refused) {
      askForKey(list.refused);
      return;
    }
    sessionStorage.setItem(KEY_ITEM, key);
    $('login').hidden = true;
    $('app').hidden = false;
    $('forget').hidden = false;
    $('key').value = '';
    render();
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
    } else if (!busy) {
      unlock(candidate);
    }
  });
  $('show-key').addEventListener('change', (event) => {
    $('key').type = event.target.checked ? 'text' : 'password';
  });
  $('forget').addEventListener('click', () => {
    askForKey(null);
    show('The key is forgotten in this tab.', 'info');
  });
  $('refresh').addEventListener('click', async () => {
    const list = await blocked('Reading the list…', () => readListing(ACTION_MS));
    if (list.refused) {
      askForKey(list.refused);
      return;
    }
    render();
    show(list.problem || sentence(0, {kind: 'list'}), list.problem ? 'error' : 'ok');
  });
  // Start and stop trade places: the focus goes to whichever is enabled.
  for (const [id, other, query] of [['start', 'stop', 'play=true'], ['stop', 'start', 'stop=true']]) {
    $(id).addEventListener('click', async () => {
      await act({kind: id}, query);
      if (document.activeElement === document.body && !$('app').hidden) {
        $($(id).disabled ? other : id).focus();
      }
    });
  }
  $('format').addEventListener('click', formatCard);
  $('restart').addEventListener('click', restartAccessPoint);
  $('families').addEventListener('click', (event) => {
    const button = event.target.closest('button');
    if (button) {
      deleteFile(button.parentNode);
    }
  });

  if (key !== null && !keyProblem(key)) {
    unlock(key);
  } else {
    askForKey(null);
  }
})();
