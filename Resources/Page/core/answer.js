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
