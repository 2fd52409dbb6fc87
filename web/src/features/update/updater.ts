// The interface side of the shell's updater: checking the signed feed (with the maker's release
// page as a fallback when the feed cannot be read), downloading and verifying the package, and
// installing it with the reopen marker set so the restarted program shows its window again.
import { currentShell, type AvailableUpdate } from '../../base/bridge/flag';
import { pageBridge } from '../../base/bridge/nativeBridge';
import { LANGUAGES, type Language } from '../../base/i18n/languages';
import { readReleasePage, type ReleasePage } from './releasePage';
import { CURRENT_VERSION } from './version';

export const UPDATER_ERRORS = {
  desktopOnly: 'Desktop update checks only',
  noChecked: 'No checked update',
  noVerified: 'No verified update',
} as const;

export const CHECK_TIMEOUT_MS = 15_000;
export const DOWNLOAD_TIMEOUT_MS = 300_000;
const MAX_NOTES = 2_000;

export type NotesByLanguage = Partial<Record<Language, string>>;

/** What a check finds: an installable release of the feed, a release only the web page names, or the running version. */
export type Release =
  | { version: string; installable: true; notes: string; notesByLanguage?: NotesByLanguage }
  | { version: string; updateServiceUnavailable: true }
  | { version: string };

export interface DownloadState {
  downloaded: number;
  total?: number;
}

export function isInstallable(release: Release | undefined): release is Extract<Release, { installable: true }> {
  return release !== undefined && 'installable' in release && release.installable === true;
}

export function fromReleasePage(release: Release | undefined): boolean {
  return release !== undefined && 'updateServiceUnavailable' in release;
}

/** The per-language notes of the feed's raw release ("notes_by_language"), when any qualifies. */
export function readNotesByLanguage(raw: unknown): NotesByLanguage | undefined {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return undefined;
  const table = (raw as Record<string, unknown>).notes_by_language;
  if (typeof table !== 'object' || table === null || Array.isArray(table)) return undefined;
  const notes: NotesByLanguage = {};
  for (const language of LANGUAGES) {
    const value = Object.prototype.hasOwnProperty.call(table, language) ? (table as Record<string, unknown>)[language] : undefined;
    if (typeof value !== 'string' || value.trim() === '' || Array.from(value).length > MAX_NOTES) continue;
    notes[language] = value.trim();
  }
  return Object.keys(notes).length > 0 ? notes : undefined;
}

/** The notes shown in a language: its own entry, else the release's notes. */
export function notesFor(release: Release, language: Language): string {
  if (!isInstallable(release)) return '';
  return release.notesByLanguage?.[language] ?? release.notes;
}

// The update object of the last check and whether its package was downloaded and verified.
let kept: AvailableUpdate | undefined;
let downloaded = false;

function forgetKept(): void {
  const previous = kept;
  kept = undefined;
  downloaded = false;
  if (previous) previous.close().catch(() => {});
}

async function checkFeed(): Promise<Release> {
  const updater = currentShell()?.updater;
  if (!updater) throw new Error(UPDATER_ERRORS.desktopOnly);
  const update = await updater.check({ timeout: CHECK_TIMEOUT_MS });
  if (!update) return { version: CURRENT_VERSION };
  kept = update;
  const release: Release = { version: update.version, installable: true, notes: update.notes ?? '' };
  const notesByLanguage = readNotesByLanguage(update.rawJson);
  if (notesByLanguage) release.notesByLanguage = notesByLanguage;
  return release;
}

/** Checks the feed, or the release page when the feed cannot be read; undefined when the page has no release for this platform. */
export async function checkForUpdate(): Promise<Release | undefined> {
  if (!currentShell()) throw new Error(UPDATER_ERRORS.desktopOnly);
  forgetKept();
  try {
    return await checkFeed();
  } catch {
    kept = undefined;
    const page = await pageBridge().callNative<ReleasePage>('fetch_update_page');
    const found = readReleasePage(page);
    return found ? { version: found.version, updateServiceUnavailable: true } : undefined;
  }
}

/** Downloads the package of the last checked update and has its signature verified. */
export async function downloadUpdate(onProgress: (progress: DownloadState) => void): Promise<void> {
  const update = kept;
  if (!update) throw new Error(UPDATER_ERRORS.noChecked);
  downloaded = false;
  const progress: DownloadState = { downloaded: 0 };
  await update.download(
    (event) => {
      if (event.event === 'Started') {
        progress.downloaded = 0;
        if (typeof event.data?.contentLength === 'number') progress.total = event.data.contentLength;
        else delete progress.total;
      } else if (event.event === 'Progress') {
        progress.downloaded += event.data.chunkLength;
      }
      onProgress({ ...progress });
    },
    { timeout: DOWNLOAD_TIMEOUT_MS },
  );
  if (kept === update) downloaded = true;
}

async function reopenAfterUpdate(pending: boolean): Promise<void> {
  try {
    await currentShell()?.invoke('desktop_reopen_after_update', { pending });
  } catch {
    // The marker only decides whether the restarted program shows its window.
  }
}

/** Installs the verified update and restarts; the reopen marker is set first and removed again on failure. */
export async function installUpdate(): Promise<void> {
  const update = kept;
  const shell = currentShell();
  if (!update || !downloaded || !shell) throw new Error(UPDATER_ERRORS.noVerified);
  await reopenAfterUpdate(true);
  try {
    await update.install();
    if (!shell.restart) throw new Error('The process service is not available');
    await shell.restart();
  } catch (error) {
    await reopenAfterUpdate(false);
    throw error;
  }
}

/** Forgets the kept update (tests). */
export function resetUpdater(): void {
  kept = undefined;
  downloaded = false;
}
