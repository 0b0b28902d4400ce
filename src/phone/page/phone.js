// The phone page: the phone's screen and keys around a Wml.Browser, decks fetched through
// orva-phone (POST /deck), and beside the phone the request, the deck's size against the
// packet size and its WML, passwords masked.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const SKIN_KEY = 'orva-phone-skin';
  let config = { service: '', maxPdu: 0 };
  let browser;

  // As the service's own logs do: what follows "P=" up to "&", a blank or the line's end.
  const maskPasswords = (text) => text.replace(/([Pp]=)[^ &\r\n]*/g, '$1********');

  function setSoftKey(id, key) {
    const button = $(id);
    button.textContent = key ? key.label : '';
    button.disabled = !key;
    button.onclick = key ? () => key.run() : null;
  }

  function showScrollPosition() {
    const { scrollTop, scrollHeight, clientHeight } = $('content');
    const thumb = $('scroll-thumb');
    thumb.hidden = scrollHeight <= clientHeight;
    thumb.style.top = `${(100 * scrollTop) / scrollHeight}%`;
    thumb.style.height = `${(100 * clientHeight) / scrollHeight}%`;
  }

  const view = {
    show({ title, content, left, right, error, exchange }) {
      if (exchange) showExchange(exchange);
      $('title').textContent = title;
      $('content').replaceChildren(content);
      $('content').scrollTop = 0;
      showScrollPosition();
      $('screen').classList.toggle('error', Boolean(error));
      setSoftKey('soft-left', left);
      setSoftKey('soft-right', right);
    },
    busy(on) {
      $('screen').classList.toggle('busy', on);
    },
  };

  // The request of the deck on the screen, and the deck's size and WML.
  function showExchange({ reply, bytes }) {
    const answer = reply.error ? reply.error : `${reply.status} ${reply.reason}, ${reply.contentType || 'no type'}`;
    $('request').textContent = `${reply.request}\n=> ${answer}`;
    const size = bytes.length;
    const over = size - config.maxPdu;
    $('size').textContent =
      `${size} bytes of a ${config.maxPdu}-byte packet` + (over > 0 ? `: ${over} bytes too many` : '');
    $('size').classList.toggle('over', over > 0);
    $('meter-fill').style.width = `${Math.min(100, (100 * size) / config.maxPdu)}%`;
    $('meter-fill').classList.toggle('over', over > 0);
    let text;
    try {
      text = new TextDecoder(/encoding="([^"]+)"/.exec(String.fromCharCode(...bytes.subarray(0, 100)))?.[1] || 'utf-8')
        .decode(bytes);
    } catch {
      text = new TextDecoder('latin1').decode(bytes);
    }
    $('wml').textContent = maskPasswords(text);
  }

  async function fetchDeck(url) {
    const target = new URL(url);
    if (target.origin !== new URL(config.service).origin) {
      throw new Wml.WmlError(`This phone reaches only ${config.service}, not ${target.origin}`);
    }
    const response = await fetch('/deck', {
      method: 'POST',
      headers: { 'X-Requested-With': 'orva-phone', 'Content-Type': 'text/plain' },
      body: target.pathname + target.search,
    });
    if (!response.ok) throw new Wml.WmlError(`orva-phone refused the request: ${await response.text()}`);
    const reply = await response.json();
    const exchange = { reply, bytes: Uint8Array.from(atob(reply.body), (c) => c.charCodeAt(0)) };
    try {
      if (reply.error) throw new Wml.WmlError(reply.error);
      if (reply.status !== 200) throw new Wml.WmlError(`The service answered ${reply.status} ${reply.reason}`);
      return { text: Wml.decodeDeck(exchange.bytes, reply.contentType), exchange };
    } catch (error) {
      error.exchange = exchange; // the error screen shows what came
      throw error;
    }
  }

  // The navigation keys move between the links and fields of the screen, as a phone's do.
  function moveFocus(step) {
    const stops = Array.from($('content').querySelectorAll('a, input'));
    if (!stops.length) {
      $('content').scrollBy(0, step * 16);
      return;
    }
    const at = stops.indexOf(document.activeElement);
    const next = stops[Math.max(0, Math.min(stops.length - 1, at < 0 ? (step > 0 ? 0 : stops.length - 1) : at + step))];
    next.focus();
    next.scrollIntoView({ block: 'nearest' });
  }

  function chooseSkin(skin) {
    $('phone').className = `phone ${skin}`;
    $('skin').value = skin;
    localStorage.setItem(SKIN_KEY, skin);
  }

  async function start() {
    chooseSkin(localStorage.getItem(SKIN_KEY) === 'colour' ? 'colour' : 'classic');
    $('skin').addEventListener('change', () => chooseSkin($('skin').value));
    // A key pressed leaves the focus where it was: on the screen's link or field.
    for (const key of document.querySelectorAll('.key, .softkey')) {
      key.addEventListener('mousedown', (event) => event.preventDefault());
    }
    $('key-left').addEventListener('click', () => $('soft-left').click());
    $('key-right').addEventListener('click', () => $('soft-right').click());
    $('key-up').addEventListener('click', () => moveFocus(-1));
    $('key-down').addEventListener('click', () => moveFocus(1));
    $('key-select').addEventListener('click', () => {
      if ($('content').contains(document.activeElement) && document.activeElement.nodeName === 'A') {
        document.activeElement.click();
      } else {
        moveFocus(1);
      }
    });
    $('home').addEventListener('click', () => browser.open(config.service));
    $('content').addEventListener('scroll', showScrollPosition);

    browser = new Wml.Browser(view, fetchDeck);
    try {
      config = await (await fetch('/config')).json();
    } catch (error) {
      browser.showError(new Wml.WmlError(`orva-phone does not answer: ${error.message}`));
      return;
    }
    $('service').textContent = config.service;
    $('max-pdu').textContent = config.maxPdu;
    browser.open(config.service);
  }

  start();
})();
