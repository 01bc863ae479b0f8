// The page's help words: a question mark beside a control that explains it, by topic.
import { help as helpMark } from '../kit/dom.js';

export const HELP = {
    storage: 'Your account keeps your plugins, drafts and presets. Sounds you attach count toward {allowed} of storage.',
    copies: 'A copy is yours to change. The original stays as it is.',
    sharing: 'Choose who can get this plugin: only you, people you invite, anyone with the link, or everyone on the marketplace.',
    versions: 'orvek numbers your versions: new look = 1.0.1, the sound changed = 1.1.0, controls changed = 2.0.0. Every version is kept. Songs keep theirs.',
    demo: 'The demo is the sound people hear before they get the plugin.',
    first: 'The first version is 1.0.0. Later ones are numbered by what changed.',
    aiapp: 'Your AI app builds on this computer with your own subscription.',
    key: 'Your key lets your AI app work with your orvek account. Keep it private.',
    checks: 'Every version is checked before people can get it: it must load, stay quiet when silent and never get suddenly loud.',
    'effect-instrument': 'An effect changes the sound that comes in. An instrument makes its own sound from the notes you play.',
    rack: 'A rack plays up to 4 plugins one after another inside one orvek. Press + beside the plugin\'s name to add the next one. Each plugin in it has an on and off dot, and you drag them to change the order. A rack you save follows you to your other computers.',
    presets: 'A preset keeps the settings of every control. Yours follow you to your other computers.',
    'fine-tune': 'Tweak the plugin by hand.',
    'who-builds': 'orvek AI builds on our servers. Your AI app builds on this computer.',
    'own-ai': 'Claude Code or Codex on this computer can build plugins with your orvek account.',
};

export function help({ topic, text = null, ...rest } = {}) { return helpMark({ topic, ...rest, text: text ?? HELP[topic] ?? '' }); }
