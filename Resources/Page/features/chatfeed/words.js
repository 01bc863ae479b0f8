// The words of the chat's refusals and endings: orvek AI's lines by code with their actions, the agent
// programs' endings by code, the cost line and the credit numbers. Pure rules, loaded with the page so
// the chat can word a refusal before the feed's drawing part is in.
import { plainText } from '../../kit/dom.js';

const OWN_APP = 'use your own AI app';
const PAUSED = 'orvek AI is paused right now. Your own AI app still works.';

// code: [line, actions]
export const ORVEK_LINES = {
    no_credits: ['Not enough credits for a message. Add credits, or build free with your own AI app.', ['add credits']],
    daily_cap: ["You used today's credits. More tomorrow. Your own AI app still works.", [OWN_APP]],
    uncharged_cap: ['orvek AI is paused on this account until tomorrow. Your own AI app still works.', [OWN_APP]],
    uncharged_many: ['orvek AI is paused on this account until tomorrow. Your own AI app still works.', [OWN_APP]],
    uncharged_global: ['orvek AI is paused on this account until tomorrow. Your own AI app still works.', [OWN_APP]],
    welcome_cap: ['Free credits are used up for today. Buy credits, or use your own AI app.', ['add credits', OWN_APP]],
    off: [PAUSED, [OWN_APP]],
    ceiling: ['orvek AI is paused until tomorrow. Your own AI app still works.', [OWN_APP]],
    no_key: ['orvek AI is not ready yet.', []],
    no_runner: ['orvek AI is not ready yet.', []],
    signin: ['Sign in to use orvek AI.', ['sign in']],
    not_this_key: ['Sign in again on this computer.', ['sign in']],
    rate: ['Too many messages. Wait a little.', []],
    running: ['A message is still running. Wait for it, or stop it.', []],
    full: ['This chat is full. Start fresh to go on.', ['start fresh']],
    too_long: ['That message is too long. Make it shorter.', []],
    no_draft: ['orvek AI cannot open this plugin yet.', []],
    no_conversation: ['This chat is gone. Start fresh.', ['start fresh']],
    elsewhere: ['Could not reach orvek AI.', []],
    lost: ['orvek AI stopped. Your work is saved.', []],
    ours: ['orvek AI stopped. Your work is saved.', []],
    gone: ['This message is no longer on the server.', []],
    refused: ['The AI said no to this. Nothing was charged.', []],
    provider: ['The AI is not answering. Nothing was charged. Try again soon.', []],
    stopped: ['Stopped.', []],
    server: ['Something went wrong on our side. Nothing was charged. Try again.', []],
    bad_effort: ['Pick quick, balanced or thorough.', []],
};
export const PAUSED_LINE = 'orvek AI is paused right now.';
export const OFFLINE_KEPT = "You're offline. What was done is kept.";
export const DELETED_ELSEWHERE = 'This plugin was deleted elsewhere (on the website or another computer).';

// A turn's outcome as the code whose line it shows.
const OUTCOME_CODES = { refused: 'refused', failed_provider: 'provider', failed_ours: 'ours', cancelled: 'stopped' };
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const codeWord = (v) => (typeof v === 'string' && /^[a-z_]{1,40}$/.test(v) ? v : '');

// A service text as a line: at most n characters, one line.
export const serviceText = (text, n = 240) => plainText(typeof text === 'string' ? text : '', n).replace(/\s+/g, ' ').trim();

// orvek AI's line and actions for a code; an unknown code shows the service's words.
export function orvekWords(code, text) {
    const c = codeWord(code);
    if (c && own(ORVEK_LINES, c)) return { text: ORVEK_LINES[c][0], actions: [...ORVEK_LINES[c][1]] };
    return { text: serviceText(text), actions: [] };
}
export const outcomeCode = (outcome) => (typeof outcome === 'string' && own(OUTCOME_CODES, outcome) ? OUTCOME_CODES[outcome] : '');

const AGENT_NAMES = { claude: 'Claude Code', codex: 'Codex' };
export const agentName = (who) => (own(AGENT_NAMES, who) ? AGENT_NAMES[who] : typeof who === 'string' && (who === 'Codex' || who === 'Claude Code') ? who : 'Claude Code');

// A refusal that holds the message until the turn running elsewhere ends: "running" and its forms.
export const isHoldCode = (code) => typeof code === 'string' && /^running(_[a-z]+)?$/.test(code);

// An agent program's words for a code; the fallback is the refusal's own text.
export function agentWords(code, name, text) {
    const n = agentName(name);
    const signIn = n + ' is not signed in. Open a terminal, type ' + (n === 'Codex' ? 'codex login' : 'claude') + ' and sign in.';
    const words = {
        limit: n + " reached your plan's limit.",
        signin: signIn,
        notsigned: signIn,
        missing: n + ' is not on this computer.',
        old: n + ' is too old. Update it, then try again.',
        offline: "You're offline. What was built is saved.",
        stopped: 'Stopped.',
        window: 'Stopped: the window closed.',
        toolong: n + ' took too long and was stopped. What was built is saved.',
        silent: n + ' stopped answering. What was built is saved.',
        busy: 'Two AIs are already working on this computer. Wait for one to finish.',
        sandbox: 'This DAW does not let plugins start programs. Use my AI app here, or the orvek app.',
        running: 'A message is still running. Wait for it, or stop it.',
        too_long: 'That message is too long. Make it shorter.',
        pass: 'Could not connect ' + n + ' to orvek. Try again.',
        start: 'Could not start ' + n + '.',
        forbidden: 'orvek stopped ' + n + ': it reached for something it is not allowed. What was built is saved.',
    };
    const c = codeWord(code);
    if (c && own(words, c)) return words[c];
    return serviceText(text, 200) || n + ' stopped. What was built is saved.';
}

// A count as the page shows it: only a number that is one (a text, NaN or a negative is none).
export const countOf = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
const GROUPING = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });
export const groupNumber = (n) => GROUPING.format(n);

// The cost line of an ended turn.
export function costLine(credits, available) {
    const used = countOf(credits);
    const left = countOf(available);
    return (used ? 'Used ' + groupNumber(used) + '.' : 'Nothing was charged.') + (left !== null ? ' ' + groupNumber(left) + ' left.' : '');
}

export function cappedLine(credits) {
    const used = countOf(credits) || 0;
    return 'It ran out of credits partway. ' + groupNumber(used) + ' ' + (used === 1 ? 'was' : 'were') + ' used. Nothing in the plugin changed yet. Add credits, then send continue.';
}

// A text that ends without a full stop gets one.
export const withStop = (t) => (/[.!?]$/.test(t) ? t : t + '.');
