import { describe, expect, it } from 'vitest';
import { TextEditHistory } from './history';
import type { TextSelection } from './runs';

const at = (content: string, caret = content.length): TextSelection => ({ value: { content, textRuns: content ? [{ text: content }] : [] }, start: caret, end: caret });

describe('TextEditHistory', () => {
  it('groups quick typing and closes the group after white space', () => {
    const h = new TextEditHistory(at(''));
    h.record(at('a'), 'insert', 0);
    h.record(at('ab'), 'insert', 100);
    h.record(at('ab '), 'insert', 200, true);
    h.record(at('ab c'), 'insert', 300);
    expect(h.undo()!.value.content).toBe('ab ');
    expect(h.undo()!.value.content).toBe('');
    expect(h.undo()).toBeUndefined();
    expect(h.redo()!.value.content).toBe('ab ');
  });

  it('starts a new step after a pause over 1,000 ms, a different kind or an action', () => {
    const h = new TextEditHistory(at(''));
    h.record(at('a'), 'insert', 0);
    h.record(at('ab'), 'insert', 1000);
    h.record(at('abc'), 'insert', 2001);
    h.record(at('ab'), 'delete', 2100);
    h.record(at('abX'), 'action', 2200);
    h.record(at('abXY'), 'action', 2300);
    expect(['abX', 'ab', 'abc', 'ab', ''].map(() => h.undo()!.value.content)).toEqual(['abX', 'ab', 'abc', 'ab', '']);
  });

  it('only updates the selection when the value is unchanged, and empties the future on a new step', () => {
    const h = new TextEditHistory(at('x', 0));
    h.record(at('x', 1), 'insert', 0);
    expect(h.canUndo).toBe(false);
    expect(h.entry.start).toBe(1);
    h.record(at('xy'), 'action', 10);
    h.undo();
    expect(h.canRedo).toBe(true);
    h.record(at('xz'), 'action', 20);
    expect(h.canRedo).toBe(false);
  });

  it('restores the caret stored before a group began', () => {
    const h = new TextEditHistory(at('hello', 5));
    h.select(2, 2);
    h.record(at('heXllo', 3), 'insert', 0);
    expect(h.undo()).toMatchObject({ start: 2, end: 2 });
  });

  it('keeps at most 200 past entries and breaks typing on request', () => {
    const h = new TextEditHistory(at(''));
    for (let i = 1; i <= 250; i++) h.record(at('x'.repeat(i)), 'action', i);
    let steps = 0;
    while (h.undo()) steps++;
    expect(steps).toBe(200);
    const g = new TextEditHistory(at(''));
    g.record(at('a'), 'insert', 0);
    g.breakTyping();
    g.record(at('ab'), 'insert', 1);
    expect(g.undo()!.value.content).toBe('a');
  });

  it('bounds the stored text to 8,000,000 units but keeps one past entry', () => {
    const big = 'x'.repeat(3_000_000);
    const h = new TextEditHistory(at(''));
    h.record(at(big + 'a'), 'action', 0);
    h.record(at(big + 'b'), 'action', 1);
    h.record(at(big + 'c'), 'action', 2);
    h.record(at(big + 'd'), 'action', 3);
    let steps = 0;
    while (h.undo()) steps++;
    expect(steps).toBe(2);
    const single = new TextEditHistory(at('x'.repeat(9_000_000)));
    single.record(at('y'), 'action', 0);
    expect(single.undo()).toBeDefined();
  });
});
