// Work a view needs done before the page shows another language (a board draws what it shows
// while its items move to the language): the switch waits for every view's preparation.
import type { Language } from './languages';

type Preparer = (language: Language) => Promise<void>;

const preparers = new Set<Preparer>();

/** Adds a preparation every later switch waits for; returns its removal. */
export function addLanguagePreparer(preparer: Preparer): () => void {
  preparers.add(preparer);
  return () => {
    preparers.delete(preparer);
  };
}

/** A preparation that does not end (a page whose frames stopped) holds a switch no longer than this. */
export const PREPARE_LIMIT_MS = 3000;

/**
 * Resolves once every view has prepared for the language, or after PREPARE_LIMIT_MS; a failed
 * preparation counts as done.
 */
export function prepareLanguage(language: Language): Promise<void> {
  if (preparers.size === 0) return Promise.resolve();
  const all = Promise.all([...preparers].map((prepare) => prepare(language).catch(() => undefined)));
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, PREPARE_LIMIT_MS);
  });
  return Promise.race([all.then(() => undefined), limit]).finally(() => clearTimeout(timer));
}
