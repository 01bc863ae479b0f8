// Answers of native calls, of the service relay and of actions, read one way everywhere: success only
// for an object (not a list) that does not say `ok: false`. A missing or malformed answer (nothing,
// null, a number, a text, true) is a failure, never a success.
export const FAILED = 'That did not work. Try again.';

// {ok: true, ...the answer} or {ok: false, error, ...the answer}; `error` is the answer's own words,
// else the service's (data.error), else `fallback`.
export function answerOf(a, fallback = FAILED) {
    if (!a || typeof a !== 'object' || Array.isArray(a)) return { ok: false, error: fallback, missing: true };
    if (a.ok === false) {
        const words = a.error || (a.data && typeof a.data === 'object' && a.data.error) || fallback;
        return { ...a, error: typeof words === 'string' && words ? words : fallback };
    }
    return a.ok === true ? a : { ...a, ok: true };
}

export const answered = (a) => answerOf(a).ok;

// Commands that answer a text (the rack, a slot's release, a restart): empty words are done, other
// words are the refusal. An object refusal (sign in first, not in this version) reads as above;
// anything else (nothing, true, a number, an object that does not refuse) is a failure.
export function textAnswerOf(t, fallback = FAILED) {
    if (t === '') return { ok: true };
    if (typeof t === 'string') return { ok: false, error: t };
    if (t && typeof t === 'object' && !Array.isArray(t) && t.ok === false) return answerOf(t, fallback);
    return { ok: false, error: fallback, missing: true };
}

// Commands that answer true or false (selecting a slot): only true is done.
export function flagAnswerOf(t, fallback = FAILED) {
    if (t === true) return { ok: true };
    if (t && typeof t === 'object' && !Array.isArray(t) && t.ok === false) return answerOf(t, fallback);
    return { ok: false, error: fallback, missing: t !== false };
}

// A native call's promise read by one of the above; a thrown call is a failure with its own words.
export const answerFrom = (call, read = answerOf, fallback = FAILED) =>
    Promise.resolve(call).then((a) => read(a, fallback), (e) => ({ ok: false, error: (e && typeof e.message === 'string' && e.message) || fallback }));
export const textAnswer = (call, fallback) => answerFrom(call, textAnswerOf, fallback);
export const flagAnswer = (call, fallback) => answerFrom(call, flagAnswerOf, fallback);
