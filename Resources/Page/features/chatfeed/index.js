// The chat feed: the lines of a session's chat, orvek AI's refusals and endings with their actions,
// the credits bar and the plug-in's conversation merged with this computer's lines. The words are
// here for the chat at once; the drawing is a lazy part.
import { provide, contribute, lazyPart } from '../../core/registry.js';
import { perAccount } from '../../core/store.js';
import { orvekWords, agentWords, isHoldCode } from './words.js';

const feed = lazyPart(() => import('./feed.js'));

provide('orvekWords', orvekWords);
provide('agentWords', agentWords);
provide('isHoldCode', isHoldCode);
for (const name of ['paintFeed', 'paintCredits', 'loadAiBalance', 'runAction', 'copyContinue']) provide(name, (...args) => feed.run(name, ...args));
// Answers at once: null until the part is in.
provide('chatLine', (line, index, all) => (feed.now ? feed.now.chatLine(line, index, all) : null));
provide('convRunning', (session) => (feed.now ? feed.now.convRunning(session) : false));
// The app's name when the session is a draft the person's own AI app made, else ''.
provide('appDraftOf', (session) => (feed.now ? feed.now.appDraftOf(session) : ''));
perAccount('chatfeed', () => { if (feed.now) feed.now.forgetBalance(); });
contribute('booted', () => feed.load());
