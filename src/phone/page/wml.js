// A WML 1.1 user agent for the phone page: it reads decks, keeps the browser context (variables
// and the history stack) and renders cards into HTML as a phone shows them. A classic script
// without dependencies, so that the page and the rendering tests (from a file: URL) load it
// alike; everything it offers is on window.Wml.
'use strict';

(function (exports) {
  // A deck the phone cannot show, or a request it cannot make: the error screen shows the message.
  class WmlError extends Error {
    constructor(message) {
      super(message);
      this.name = 'WmlError';
    }
  }

  // ---- Variables ---------------------------------------------------------------------------

  const NAME = /^[A-Za-z_][A-Za-z0-9_]*/;
  const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
  const REFERENCE = /^\(([A-Za-z_][A-Za-z0-9_]*)(?::([A-Za-z]+))?\)/;
  const CONVERSIONS = { e: 'escape', escape: 'escape', n: 'noesc', noesc: 'noesc', u: 'unesc', unesc: 'unesc' };
  // RFC 2396's unreserved characters: all others are escaped.
  const UNRESERVED = /^[A-Za-z0-9\-_.!~*'()]$/;

  // Characters outside ISO-8859-1 go as UTF-8; the others as the one byte an ISO-8859-1 phone sends.
  function escapeUrl(value) {
    let escaped = '';
    for (const character of value) {
      if (UNRESERVED.test(character)) {
        escaped += character;
        continue;
      }
      const code = character.codePointAt(0);
      const bytes = code < 0x100 ? [code] : new TextEncoder().encode(character);
      for (const byte of bytes) escaped += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
    }
    return escaped;
  }

  function unescapeUrl(value) {
    return value.replace(/%([0-9A-Fa-f]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)));
  }

  function around(text, at) {
    return text.slice(Math.max(0, at - 10), at + 12);
  }

  // Replaces $name, $(name) and $(name:conversion) by the variables' values and $$ by $. Where no
  // conversion is given, URLs (context 'href') are escaped and other text is not.
  function substitute(text, vars, context) {
    if (text === null || !text.includes('$')) return text;
    let result = '';
    let at = 0;
    for (let dollar = text.indexOf('$'); dollar >= 0; dollar = text.indexOf('$', at)) {
      result += text.slice(at, dollar);
      const rest = text.slice(dollar + 1);
      if (rest.startsWith('$')) {
        result += '$';
        at = dollar + 2;
        continue;
      }
      const reference = REFERENCE.exec(rest);
      const bare = reference ? null : NAME.exec(rest);
      if (!reference && !bare) {
        throw new WmlError(`"$" starts no variable in "${around(text, dollar)}" (a dollar sign is written "$$")`);
      }
      const name = reference ? reference[1] : bare[0];
      let conversion = context === 'href' ? 'escape' : 'noesc';
      if (reference && reference[2]) {
        conversion = CONVERSIONS[reference[2].toLowerCase()];
        if (!conversion) throw new WmlError(`Unknown conversion ":${reference[2]}" in "${around(text, dollar)}"`);
      }
      const value = vars.get(name) ?? '';
      result += conversion === 'escape' ? escapeUrl(value) : conversion === 'unesc' ? unescapeUrl(value) : value;
      at = dollar + 1 + (reference ? reference[0].length : bare[0].length);
    }
    return result + text.slice(at);
  }

  // ---- Decks ------------------------------------------------------------------------------

  // The deck's text from its bytes: by the charset of its Content-Type, else by its XML
  // declaration, else UTF-8, as XML wants.
  function decodeDeck(bytes, contentType) {
    const type = (contentType || '').split(';')[0].trim().toLowerCase();
    if (type !== 'text/vnd.wap.wml') {
      throw new WmlError(`The answer is ${type ? '"' + type + '"' : 'of no type'}, not a WML deck (text/vnd.wap.wml)`);
    }
    let charset = /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(contentType)?.[1];
    if (!charset) {
      const head = String.fromCharCode(...bytes.subarray(0, 200));
      charset = /^\s*<\?xml[^>]*\sencoding\s*=\s*["']([^"']+)["']/.exec(head)?.[1];
    }
    let decoder;
    try {
      decoder = new TextDecoder(charset || 'utf-8');
    } catch {
      throw new WmlError(`The deck's character set "${charset}" is unknown`);
    }
    return decoder.decode(bytes);
  }

  function elements(parent, name) {
    return Array.from(parent.children).filter((child) => !name || child.nodeName === name);
  }

  function parseDeck(text) {
    // The two entities WML's DTD adds to XML's; the DTD itself is never fetched.
    const source = text.replace(/&nbsp;/g, '&#160;').replace(/&shy;/g, '&#173;');
    const doc = new DOMParser().parseFromString(source, 'application/xml');
    const failure = doc.getElementsByTagName('parsererror')[0];
    if (failure) {
      const reason = (failure.querySelector('div') || failure).textContent.trim();
      throw new WmlError(`The deck is not well-formed XML: ${reason}`);
    }
    const root = doc.documentElement;
    if (root.nodeName !== 'wml') throw new WmlError(`The deck's root element is <${root.nodeName}>, not <wml>`);
    const cards = elements(root, 'card');
    if (!cards.length) throw new WmlError('The deck has no card');
    return { cards, template: elements(root, 'template')[0] || null };
  }

  // An input's format as a pattern (A a N X x M m, \c, *f and nf at the end).
  const FORMAT_CODES = { A: '[^a-z0-9]', a: '[^A-Z0-9]', N: '[0-9]', X: '[^a-z]', x: '[^A-Z]', M: '[^]', m: '[^]' };

  function formatPattern(format) {
    let pattern = '';
    for (let i = 0; i < format.length; i++) {
      const c = format[i];
      const count = c === '*' ? '*' : /[1-9]/.test(c) ? `{0,${c}}` : null;
      const code = count ? format[++i] : c;
      const literal = code === '\\' ? format[++i] : null;
      const piece = literal ? literal.replace(/[\^$\\.*+?()[\]{}|/]/g, '\\$&') : FORMAT_CODES[code];
      if (!piece) throw new WmlError(`The input format "${format}" is not one of WML's`);
      pattern += piece + (count || '');
    }
    return new RegExp(`^${pattern}$`, 'u');
  }

  function fitsInput(input, value) {
    const format = input.getAttribute('format');
    if (value === '') return !format || input.getAttribute('emptyok') === 'true';
    const max = parseInt(input.getAttribute('maxlength'), 10);
    if (max >= 0 && value.length > max) return false;
    return !format || formatPattern(format).test(value);
  }

  const TASKS = ['go', 'prev', 'refresh', 'noop'];
  const DEFAULT_LABELS = { accept: 'OK', prev: 'Back', options: 'Options', help: 'Help', reset: 'Reset', delete: 'Delete' };
  const INLINE_STYLES = { b: 'bold', strong: 'bold', i: 'italic', em: 'italic', u: 'underline', big: 'big', small: 'small' };
  // Elements that show nothing where they stand: tasks, soft keys, events and the deck's head.
  const HIDDEN = new Set(['do', 'onevent', 'timer', 'setvar', 'postfield', 'head', 'template', 'access', 'meta', ...TASKS]);
  // Intrinsic events that lead a card somewhere else before it is shown, at most this often in a row.
  const MAX_REDIRECTS = 8;

  function taskOf(element) {
    return elements(element).find((child) => TASKS.includes(child.nodeName)) || null;
  }

  // ---- The browser ------------------------------------------------------------------------

  // view.show({title, content, left, right, error, exchange}) shows a screen: content is a node,
  // left and right the soft keys ({label, run} or null), exchange what fetchDeck said of the
  // card's deck. view.busy(on), where present, shows a fetch. fetchDeck(url) resolves to
  // {text, exchange} (the deck's text, and anything the view wants to show of its fetch) or
  // rejects with the reason.
  class Browser {
    constructor(view, fetchDeck) {
      this.view = view;
      this.fetchDeck = fetchDeck;
      this.vars = new Map();
      this.history = []; // {url, deck, card, exchange}; the last entry is the card shown
      this.pending = Promise.resolve(); // the navigation under way, for whoever waits for it
      this.redirects = 0;
    }

    get current() {
      return this.history[this.history.length - 1] || null;
    }

    // Goes to url in a fresh context, as a phone's home key does.
    open(url) {
      return this.start(() => {
        this.vars.clear();
        this.history = [];
        return this.go(url);
      });
    }

    // Runs a task element (go, prev, refresh, noop) as the user's action.
    activate(task) {
      return this.start(() => this.runTask(task));
    }

    // Navigations run one after the other; whatever one throws ends on the error screen.
    start(action) {
      const run = async () => {
        this.redirects = 0;
        try {
          await action();
        } catch (error) {
          this.showError(error);
        }
      };
      this.pending = this.pending.then(run, run);
      return this.pending;
    }

    runTask(task) {
      if (!task) return undefined;
      const text = (element, name) => substitute(element.getAttribute(name) ?? '', this.vars, 'text');
      const setvars = elements(task, 'setvar').map((setvar) => [text(setvar, 'name'), text(setvar, 'value')]);
      switch (task.nodeName) {
        case 'go':
          return this.go(substitute(task.getAttribute('href') ?? '', this.vars, 'href'), {
            setvars,
            postfields: elements(task, 'postfield').map((field) => [text(field, 'name'), text(field, 'value')]),
            method: task.getAttribute('method') || 'get',
          });
        case 'prev':
          return this.prev(setvars);
        case 'refresh':
          this.assign(setvars);
          return this.render();
        default:
          return undefined;
      }
    }

    assign(setvars) {
      for (const [name, value] of setvars) {
        if (!VARIABLE_NAME.test(name)) throw new WmlError(`"${name}" is no variable name`);
        this.vars.set(name, value);
      }
    }

    async go(href, { setvars = [], postfields = [], method = 'get' } = {}) {
      if (method.toLowerCase() !== 'get') throw new WmlError(`This phone sends GET requests only, not ${method}`);
      let url;
      try {
        url = new URL(href, this.current ? this.current.url : undefined);
      } catch {
        throw new WmlError(`"${href}" is no URL`);
      }
      if (postfields.length) {
        const fields = postfields.map(([name, value]) => `${escapeUrl(name)}=${escapeUrl(value)}`).join('&');
        url.search = url.search ? `${url.search}&${fields}` : `?${fields}`;
      }
      const id = decodeURIComponent(url.hash.slice(1));
      url.hash = '';
      const sameDeck = href.startsWith('#') && this.current;
      if (!sameDeck) this.view.busy?.(true);
      let text, deck, exchange;
      try {
        if (sameDeck) ({ deck, exchange } = this.current);
        else ({ text, exchange } = await this.fetchDeck(url.href));
      } finally {
        this.view.busy?.(false);
      }
      if (!sameDeck) {
        try {
          deck = parseDeck(text);
        } catch (error) {
          error.exchange = exchange; // the error screen shows what came
          throw error;
        }
      }
      const card = id ? deck.cards.find((c) => c.getAttribute('id') === id) : deck.cards[0];
      if (!card) throw new WmlError(`The deck has no card "${id}"`);
      if (card.getAttribute('newcontext') === 'true') {
        this.vars.clear();
        this.history = [];
      }
      this.assign(setvars);
      const entry = { url: url.href, deck, card, exchange };
      this.history.push(entry);
      try {
        return await this.enter('onenterforward');
      } catch (error) {
        // A card that cannot be shown stays out of the history: Back leads to the one before.
        if (this.current === entry) this.history.pop();
        throw error;
      }
    }

    prev(setvars = []) {
      this.assign(setvars);
      if (this.history.length < 2) return this.render();
      this.history.pop();
      return this.enter('onenterbackward');
    }

    // Enters the current card: its intrinsic event for the direction, else the card itself.
    enter(event) {
      const { card, deck } = this.current;
      const href = card.getAttribute(event);
      const handler = [card, deck.template]
        .filter(Boolean)
        .flatMap((owner) => elements(owner, 'onevent'))
        .find((onevent) => onevent.getAttribute('type') === event);
      const task = handler ? taskOf(handler) : null;
      if (href === null && (!task || task.nodeName === 'noop')) return this.render();
      if (++this.redirects > MAX_REDIRECTS) throw new WmlError(`The card's ${event} leads on more than ${MAX_REDIRECTS} times`);
      return href !== null ? this.go(substitute(href, this.vars, 'href')) : this.runTask(task);
    }

    // ---- Screens ----

    render() {
      const { card, deck, exchange } = this.current;
      this.initialiseFields(card);
      const content = document.createElement('div');
      const state = { mode: 'wrap' };
      for (const node of card.childNodes) this.renderNode(node, content, state);
      const [left, right] = this.softKeys(this.dos(card, deck.template));
      const title = substitute(card.getAttribute('title') ?? '', this.vars, 'text');
      this.view.show({ title, content, left, right, exchange });
    }

    showError(error) {
      if (!(error instanceof WmlError)) console.error(error);
      const content = document.createElement('div');
      content.className = 'wml-error';
      content.textContent = error instanceof WmlError ? error.message : `The phone failed: ${error.message}`;
      const right = this.current ? { label: 'Back', run: () => this.start(() => this.render()) } : null;
      this.view.show({ title: 'Error', content, left: null, right, error: true, exchange: error.exchange });
    }

    showMenu(dos) {
      const content = document.createElement('div');
      for (const d of dos) {
        const item = this.link(document.createTextNode(this.label(d)), taskOf(d));
        item.classList.add('wml-menu-item');
        content.append(item);
      }
      const right = { label: 'Back', run: () => this.start(() => this.render()) };
      this.view.show({ title: 'Options', content, left: null, right });
    }

    // The card's do elements and those of the template that no do of the card's name shadows;
    // one whose task is noop shows nothing.
    dos(card, template) {
      const name = (d) => d.getAttribute('name') || d.getAttribute('type');
      const own = Array.from(card.getElementsByTagName('do'));
      const names = new Set(own.map(name));
      const inherited = template ? elements(template, 'do').filter((d) => !names.has(name(d))) : [];
      return [...own, ...inherited].filter((d) => taskOf(d) && taskOf(d).nodeName !== 'noop');
    }

    label(d) {
      const type = d.getAttribute('type') || '';
      return substitute(d.getAttribute('label') || DEFAULT_LABELS[type] || type || 'OK', this.vars, 'text');
    }

    // Left: the one do that is no prev, or a menu of several. Right: the prev do, else the
    // phone's own Back while there is history.
    softKeys(dos) {
      const prevDo = dos.find((d) => d.getAttribute('type') === 'prev');
      const others = dos.filter((d) => d !== prevDo);
      let left = null;
      if (others.length === 1) left = { label: this.label(others[0]), run: () => this.activate(taskOf(others[0])) };
      if (others.length > 1) left = { label: 'Options', run: () => this.showMenu(others) };
      let right = null;
      if (prevDo) right = { label: this.label(prevDo), run: () => this.activate(taskOf(prevDo)) };
      else if (this.history.length > 1) right = { label: 'Back', run: () => this.start(() => this.prev()) };
      return [left, right];
    }

    link(content, task, title) {
      const a = document.createElement('a');
      a.className = 'wml-link';
      a.href = '#';
      if (title) a.title = title;
      a.append(content);
      a.addEventListener('click', (event) => {
        event.preventDefault();
        this.activate(task);
      });
      return a;
    }

    renderChildren(element, into, state) {
      for (const node of element.childNodes) this.renderNode(node, into, state);
      return into;
    }

    renderNode(node, into, state) {
      if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
        into.append(substitute(node.data, this.vars, 'text'));
        return;
      }
      if (node.nodeType !== Node.ELEMENT_NODE || HIDDEN.has(node.nodeName)) return;
      const attribute = (name) => substitute(node.getAttribute(name), this.vars, 'text');
      const name = node.nodeName;
      if (name === 'p') {
        // A paragraph without a mode keeps the mode of the one before it.
        state.mode = node.getAttribute('mode') || state.mode;
        const p = document.createElement('div');
        p.className = `wml-p wml-${state.mode}`;
        p.style.whiteSpace = state.mode === 'nowrap' ? 'nowrap' : 'normal';
        p.style.textAlign = node.getAttribute('align') || 'left';
        into.append(this.renderChildren(node, p, state));
      } else if (name === 'br') {
        into.append(document.createElement('br'));
      } else if (INLINE_STYLES[name]) {
        const span = document.createElement('span');
        span.className = `wml-${INLINE_STYLES[name]}`;
        into.append(this.renderChildren(node, span, state));
      } else if (name === 'a') {
        const go = node.ownerDocument.createElement('go');
        go.setAttribute('href', node.getAttribute('href') ?? '');
        into.append(this.link(this.renderChildren(node, document.createDocumentFragment(), state), go, attribute('title')));
      } else if (name === 'anchor') {
        into.append(
          this.link(this.renderChildren(node, document.createDocumentFragment(), state), taskOf(node), attribute('title')),
        );
      } else if (name === 'input') {
        into.append(this.renderInput(node));
      } else if (name === 'select') {
        into.append(this.renderSelect(node, state));
      } else if (name === 'img') {
        const alt = document.createElement('span');
        alt.className = 'wml-img';
        alt.textContent = attribute('alt') ?? '';
        into.append(alt);
      } else if (['table', 'tr', 'td', 'pre', 'fieldset'].includes(name)) {
        const html = document.createElement(name === 'fieldset' ? 'div' : name);
        html.className = `wml-${name}`;
        into.append(this.renderChildren(node, html, state));
      } else {
        this.renderChildren(node, into, state); // an element this phone does not know shows its content
      }
    }

    // ---- Input fields ----

    selectState(select) {
      const options = Array.from(select.getElementsByTagName('option'));
      const name = select.getAttribute('name');
      const iname = select.getAttribute('iname');
      const multiple = select.getAttribute('multiple') === 'true';
      const indices = (text) =>
        (text || '').split(';').map(Number).filter((i) => Number.isInteger(i) && i >= 1 && i <= options.length);
      const byValues = (text) => {
        const values = (text || '').split(';');
        return options.flatMap((option, i) => (values.includes(option.getAttribute('value')) ? [i + 1] : []));
      };
      let chosen = indices(iname && this.vars.get(iname));
      if (!chosen.length) chosen = indices(select.getAttribute('ivalue'));
      if (!chosen.length && name) chosen = byValues(this.vars.get(name));
      if (!chosen.length) chosen = byValues(select.getAttribute('value'));
      if (!chosen.length && !multiple && options.length) chosen = [1];
      return { options, name, iname, multiple, chosen: multiple ? chosen : chosen.slice(0, 1) };
    }

    storeSelect({ options, name, iname, chosen }) {
      if (name) this.vars.set(name, chosen.map((i) => options[i - 1].getAttribute('value') ?? '').join(';'));
      if (iname) this.vars.set(iname, chosen.join(';'));
    }

    // Fields take their variable's value when it fits, else their default, and set the variable.
    initialiseFields(card) {
      for (const input of card.getElementsByTagName('input')) {
        const name = input.getAttribute('name');
        const value = this.vars.get(name);
        if (value !== undefined && fitsInput(input, value)) continue;
        const initial = input.getAttribute('value');
        if (initial !== null && fitsInput(input, initial)) this.vars.set(name, initial);
        else this.vars.delete(name);
      }
      for (const select of card.getElementsByTagName('select')) this.storeSelect(this.selectState(select));
    }

    renderInput(node) {
      const name = node.getAttribute('name');
      const input = document.createElement('input');
      input.className = 'wml-input';
      input.type = node.getAttribute('type') === 'password' ? 'password' : 'text';
      input.name = name;
      input.value = this.vars.get(name) ?? '';
      input.spellcheck = false;
      input.autocomplete = 'off';
      const title = substitute(node.getAttribute('title'), this.vars, 'text');
      if (title) input.placeholder = input.title = title;
      const max = parseInt(node.getAttribute('maxlength'), 10);
      if (max >= 0) input.maxLength = max;
      const size = parseInt(node.getAttribute('size'), 10);
      if (size > 0) input.size = size;
      input.addEventListener('input', () => {
        // What does not fit the format stays in the field but never reaches the variable.
        const fits = fitsInput(node, input.value);
        input.classList.toggle('wml-invalid', !fits);
        if (fits) this.vars.set(name, input.value);
      });
      return input;
    }

    renderSelect(node, state) {
      const select = document.createElement('div');
      select.className = 'wml-select';
      const title = substitute(node.getAttribute('title'), this.vars, 'text');
      if (title) select.title = title;
      const current = this.selectState(node);
      const marks = [];
      const show = () => {
        current.options.forEach((_, i) => {
          const on = current.chosen.includes(i + 1);
          marks[i].textContent = current.multiple ? (on ? '[x] ' : '[ ] ') : on ? '(*) ' : '( ) ';
        });
      };
      current.options.forEach((option, i) => {
        const mark = document.createElement('span');
        marks.push(mark);
        const text = this.renderChildren(option, document.createDocumentFragment(), state);
        const item = document.createElement('a');
        item.className = 'wml-link wml-option';
        item.href = '#';
        item.append(mark, text);
        item.addEventListener('click', (event) => {
          event.preventDefault();
          const index = i + 1;
          if (!current.multiple) current.chosen = [index];
          else if (current.chosen.includes(index)) current.chosen = current.chosen.filter((c) => c !== index);
          else current.chosen = [...current.chosen, index].sort((a, b) => a - b);
          this.storeSelect(current);
          show();
          const onpick = option.getAttribute('onpick');
          const handler = elements(option, 'onevent').find((e) => e.getAttribute('type') === 'onpick');
          if (onpick !== null) this.start(() => this.go(substitute(onpick, this.vars, 'href')));
          else if (handler) this.activate(taskOf(handler));
        });
        select.append(item);
      });
      show();
      return select;
    }
  }

  exports.Wml = { Browser, WmlError, decodeDeck, parseDeck, substitute, escapeUrl };
})(window);
