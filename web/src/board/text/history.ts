// Undo history of the rich text editor: typing merges into groups, formatting and list actions are
// steps of their own, and the history is bounded in entries and in stored text.
import type { TextRun } from '../../base/model/document';
import type { TextSelection } from './runs';

export type EditKind = 'insert' | 'delete' | 'action';

export const TYPING_GROUP_MS = 1_000;
export const HISTORY_ENTRIES = 200;
export const HISTORY_UNITS = 8_000_000;

function sameRuns(a: readonly TextRun[], b: readonly TextRun[]): boolean {
  if (a.length !== b.length) return false;
  return a.every(
    (run, i) =>
      run.text === b[i].text &&
      !!run.bold === !!b[i].bold &&
      !!run.italic === !!b[i].italic &&
      !!run.underline === !!b[i].underline &&
      !!run.strike === !!b[i].strike &&
      (run.highlight ?? '') === (b[i].highlight ?? ''),
  );
}

export class TextEditHistory {
  private past: TextSelection[] = [];
  private future: TextSelection[] = [];
  private group: { kind: EditKind; time: number; open: boolean } | null = null;

  constructor(private current: TextSelection) {}

  get entry(): TextSelection {
    return this.current;
  }

  get canUndo(): boolean {
    return this.past.length > 0;
  }

  get canRedo(): boolean {
    return this.future.length > 0;
  }

  /** Whether a step of this kind at this time would join the open typing group. */
  continues(kind: EditKind, time: number): boolean {
    const g = this.group;
    return kind !== 'action' && g !== null && g.open && g.kind === kind && time - g.time <= TYPING_GROUP_MS;
  }

  record(entry: TextSelection, kind: EditKind, time: number, close = false): void {
    const now = this.current.value;
    if (entry.value.content === now.content && sameRuns(entry.value.textRuns, now.textRuns)) {
      this.current = entry;
      return;
    }
    if (!this.continues(kind, time)) {
      this.past.push(this.current);
      this.trim();
    }
    this.current = entry;
    this.future = [];
    this.group = kind === 'action' ? null : { kind, time, open: !close };
  }

  undo(): TextSelection | undefined {
    const previous = this.past.pop();
    if (!previous) return undefined;
    this.future.push(this.current);
    this.current = previous;
    this.group = null;
    return previous;
  }

  redo(): TextSelection | undefined {
    const next = this.future.pop();
    if (!next) return undefined;
    this.past.push(this.current);
    this.current = next;
    this.group = null;
    return next;
  }

  select(start: number, end: number): void {
    this.current = { ...this.current, start, end };
  }

  breakTyping(): void {
    this.group = null;
  }

  private trim(): void {
    const units = (list: readonly TextSelection[]) => list.reduce((sum, e) => sum + e.value.content.length, 0);
    let total = units(this.past) + units(this.future);
    while (this.past.length > 1 && (this.past.length > HISTORY_ENTRIES || total > HISTORY_UNITS)) {
      const dropped = this.past.shift()!;
      total -= dropped.value.content.length;
    }
  }
}
