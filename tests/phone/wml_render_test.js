// The phone's WML renderer against a table of small decks. Each case opens the deck at "/",
// takes the steps a user would (click a link, type into a field, press a soft key) and compares
// the screen: the title, the text line by line (a field as [its value], a password as stars),
// and the soft keys "left | right" ("-" for none). Where fetched is given, the URLs asked for.
'use strict';

const card = (id, title, body, extra = '') => `<card id="${id}" title="${title}"${extra}>${body}</card>`;
const deck = (...cards) => `<?xml version="1.0"?><wml>${cards.join('')}</wml>`;
const logon = card(
  'logon',
  'Logon',
  '<p mode="nowrap">Mailbox: <input name="U"/><br/>Password: <input name="P" type="password"/><br/>' +
    '<anchor><go href="?U=$(U)&amp;P=$(P)&amp;"/>login</anchor><br/><a href="#next">next</a></p>',
);

const CASES = [
  {
    name: 'the first card is shown, with its title and the text of its styles',
    decks: { '/': deck(card('one', 'One', '<p>Hello <b>bold</b> <i>it</i> <u>u</u> <big>B</big> <small>s</small></p>'), card('two', 'Two', '<p>never</p>')) },
    screen: 'One\nHello bold it u B s\n- | -',
    fetched: ['/'],
  },
  {
    name: 'variables: $name, $(name), the conversions, an unset one; in text and in a title',
    decks: {
      '/': deck(
        card('one', 'One', '<p><anchor>set<go href="#two"><setvar name="a" value="x y&amp;z"/><setvar name="b" value="%41%42"/></go></anchor></p>'),
        card('two', '$(a)', '<p>$a|$(a)|$(a:n)|$(a:noesc)|$(a:e)|$(a:escape)|$(b:u)|$(b:unesc)|[$(none)]</p>'),
      ),
    },
    steps: ['click set'],
    screen: 'x y&z\nx y&z|x y&z|x y&z|x y&z|x%20y%26z|x%20y%26z|AB|AB|[]\n- | Back',
  },
  {
    name: '$$ is a dollar sign, also before what would be a variable',
    decks: { '/': deck(card('one', 'One', '<p>Room $$5, $$(a) and $$$$</p>')) },
    screen: 'One\nRoom $5, $(a) and $$\n- | -',
  },
  {
    name: "escapes: XML's character references and WML's own entities",
    decks: { '/': deck(card('one', 'One', '<p>&lt;b&gt; &amp; &#36;&#36; &quot;q&quot; &apos;s&apos; &#60;&#62; a&nbsp;b</p>')) },
    screen: 'One\n<b> & $ "q" \'s\' <> a b\n- | -',
  },
  {
    name: "a card link shows the deck's other card, and Back leads to the first again",
    decks: { '/': deck(card('one', 'One', '<p><a href="#two">to two</a></p>'), card('two', 'Two', '<p>second</p>')) },
    steps: ['click to two', 'key Back'],
    screen: 'One\nto two\n- | -',
    fetched: ['/'],
  },
  {
    name: 'a prev do is the right soft key, and its setvar is set on the way back',
    decks: {
      '/': deck(
        card('one', 'One', '<p>x=$(x)<br/><a href="#two">on</a></p>'),
        card('two', 'Two', '<do type="prev" label="Up"><prev><setvar name="x" value="back"/></prev></do><p>two</p>'),
      ),
    },
    steps: ['click on', 'key Up'],
    screen: 'One\nx=back\non\n- | -',
  },
  {
    name: 'the values typed go into the link escaped, one byte for each ISO-8859-1 character',
    decks: { '/': deck(logon, card('next', 'Next', '<p>next</p>')), '/?U=an%20na&P=p%26w%E9&': deck(card('in', 'In', '<p>hello $(U)</p>')) },
    steps: ['type U an na', 'type P p&wé', 'click login'],
    screen: 'In\nhello an na\n- | Back',
    fetched: ['/', '/?U=an%20na&P=p%26w%E9&'],
  },
  {
    name: 'back on a card, its fields show their variables, the password as stars',
    decks: { '/': deck(logon, card('next', 'Next', '<p>next</p>')) },
    steps: ['type U anna', 'type P secret', 'click next', 'key Back'],
    screen: 'Logon\nMailbox: [anna]\nPassword: [******]\nlogin\nnext\n- | -',
  },
  {
    name: 'Back returns to an earlier deck without fetching it again',
    decks: { '/': deck(card('one', 'One', '<p><a href="/b">b</a></p>')), '/b': deck(card('b', 'B', '<p>deck b</p>')) },
    steps: ['click b', 'key Back'],
    screen: 'One\nb\n- | -',
    fetched: ['/', '/b'],
  },
  {
    name: 'postfields of a GET are added to its query, escaped',
    decks: {
      '/': deck(card('one', 'One', '<p><input name="v" value="x y"/><anchor>send<go href="/q?k=1"><postfield name="n" value="$(v)"/><postfield name="m" value="a&amp;b"/></go></anchor></p>')),
      '/q?k=1&n=x%20y&m=a%26b': deck(card('q', 'Q', '<p>sent</p>')),
    },
    steps: ['click send'],
    screen: 'Q\nsent\n- | Back',
    fetched: ['/', '/q?k=1&n=x%20y&m=a%26b'],
  },
  {
    name: 'an accept do is the left soft key',
    decks: { '/': deck(card('one', 'One', '<do type="accept" label="Go"><go href="#two"/></do><p>one</p>'), card('two', 'Two', '<p>two</p>')) },
    steps: ['key Go'],
    screen: 'Two\ntwo\n- | Back',
  },
  {
    name: "several do elements make an Options menu, the template's among them unless a card's shadows it",
    decks: {
      '/': deck(
        '<template><do type="options" name="help" label="Help"><go href="#help"/></do><do type="options" name="gone" label="Gone"><go href="#help"/></do></template>',
        card('one', 'One', '<do type="accept" label="Go"><go href="#help"/></do><do type="options" name="gone"><noop/></do><p>one</p>'),
        card('help', 'Help', '<p>help</p>'),
      ),
    },
    steps: ['key Options'],
    screen: 'Options\nGo\nHelp\n- | Back',
  },
  {
    name: 'an option picked sets the select variable and goes where its onpick leads',
    decks: {
      '/': deck(
        card('one', 'One', '<p><select name="c"><option value="r">Red</option><option value="g" onpick="#two">Green</option></select></p>'),
        card('two', 'Two', '<p>c=$(c)</p>'),
      ),
    },
    steps: ['click ( ) Green'],
    screen: 'Two\nc=g\n- | Back',
  },
  {
    name: 'a card with newcontext starts afresh: no variables, no history',
    decks: {
      '/': deck(
        card('one', 'One', '<p><anchor>set<go href="#two"><setvar name="x" value="1"/></go></anchor></p>'),
        card('two', 'Two', '<p>x=$(x) <a href="/n">on</a></p>'),
      ),
      '/n': deck(card('n', 'N', '<p>x=$(x)</p>', ' newcontext="true"')),
    },
    steps: ['click set', 'click on'],
    screen: 'N\nx=\n- | -',
  },
  {
    name: "a card's onenterforward leads on at once; coming back, the card itself shows",
    decks: { '/': deck(card('one', 'One', '<p>one</p>', ' onenterforward="#two"'), card('two', 'Two', '<p>two</p>')) },
    steps: ['key Back'],
    screen: 'One\none\n- | -',
  },
  {
    name: 'an onevent that refreshes sets its variables as the card is entered',
    decks: { '/': deck(card('one', 'One', '<onevent type="onenterforward"><refresh><setvar name="x" value="set"/></refresh></onevent><p>x=$(x)</p>')) },
    screen: 'One\nx=set\n- | -',
  },
  {
    name: 'a card that leads to itself on entering ends on an error, not in a loop',
    decks: { '/': deck(card('one', 'One', '<p>one</p>', ' onenterforward="#one"')) },
    screen: /^Error\nThe card's onenterforward leads on more than \d+ times\n- \| -$/,
  },
  {
    name: 'a deck that is not well-formed shows the reason',
    decks: { '/': '<wml><card><p>open</card></wml>' },
    screen: /^Error\nThe deck is not well-formed XML: .*line 1.*\n- \| -$/,
  },
  {
    name: 'a lone "$" in text is an error, not text',
    decks: { '/': deck(card('one', 'One', '<p>costs $5</p>')) },
    screen: 'Error\n"$" starts no variable in "costs $5" (a dollar sign is written "$$")\n- | -',
  },
  {
    name: 'a link to a card the deck lacks shows an error, and Back the card again',
    decks: { '/': deck(card('one', 'One', '<p><a href="#nowhere">x</a></p>')) },
    steps: ['click x'],
    screen: 'Error\nThe deck has no card "nowhere"\n- | Back',
  },
];

// The screen's text: lines of its blocks and breaks, fields as [value].
function textOf(node) {
  if (node.nodeType === Node.TEXT_NODE) return node.data;
  if (node.nodeType !== Node.ELEMENT_NODE) return '';
  if (node.nodeName === 'BR') return '\n';
  if (node.nodeName === 'INPUT') return `[${node.type === 'password' ? '*'.repeat(node.value.length) : node.value}]`;
  const inner = Array.from(node.childNodes).map(textOf).join('');
  return getComputedStyle(node).display === 'block' ? `\n${inner}\n` : inner;
}

function screenText(screen) {
  const lines = textOf(document.getElementById('content'))
    .split('\n')
    .map((line) => line.replace(/\s+/g, ' ').trim())
    .filter(Boolean);
  const key = (k) => (k ? k.label : '-');
  return [screen.title, ...lines, `${key(screen.left)} | ${key(screen.right)}`].join('\n');
}

async function runCase(test) {
  const screen = {};
  const fetched = [];
  const view = {
    show(shown) {
      Object.assign(screen, shown);
      document.getElementById('content').replaceChildren(shown.content);
    },
  };
  const browser = new Wml.Browser(view, async (url) => {
    const { pathname, search } = new URL(url);
    fetched.push(pathname + search);
    if (!(pathname + search in test.decks)) throw new Wml.WmlError(`no deck at ${pathname + search}`);
    return { text: test.decks[pathname + search] };
  });
  await browser.open('http://phone.test/');
  for (const step of test.steps || []) {
    const [action, ...words] = step.split(' ');
    const content = document.getElementById('content');
    if (action === 'click') {
      const link = Array.from(content.querySelectorAll('a')).find((a) => textOf(a).trim() === words.join(' '));
      if (!link) return { failure: `step "${step}": no such link on\n${screenText(screen)}` };
      link.click();
    } else if (action === 'type') {
      const input = content.querySelector(`input[name="${words[0]}"]`);
      if (!input) return { failure: `step "${step}": no field ${words[0]} on\n${screenText(screen)}` };
      input.value = words.slice(1).join(' ');
      input.dispatchEvent(new Event('input'));
    } else if (action === 'key') {
      const key = [screen.left, screen.right].find((k) => k && k.label === words.join(' '));
      if (!key) return { failure: `step "${step}": no such soft key on\n${screenText(screen)}` };
      key.run();
    }
    await browser.pending;
  }
  const shown = screenText(screen);
  const matches = test.screen instanceof RegExp ? test.screen.test(shown) : shown === test.screen;
  if (!matches) return { failure: `screen:\n${shown}\nexpected:\n${test.screen}` };
  if (test.fetched && JSON.stringify(fetched) !== JSON.stringify(test.fetched)) {
    return { failure: `fetched ${JSON.stringify(fetched)}, expected ${JSON.stringify(test.fetched)}` };
  }
  return {};
}

(async () => {
  const report = [];
  let failed = 0;
  for (const test of CASES) {
    let result;
    try {
      result = await runCase(test);
    } catch (error) {
      result = { failure: `threw ${error.stack}` };
    }
    if (result.failure) failed++;
    report.push(result.failure ? `FAILED ${test.name}\n${result.failure.replace(/^/gm, '    ')}` : `ok ${test.name}`);
  }
  document.getElementById('results').textContent = report.join('\n');
  document.title = `done, ${failed} failed`;
})();
