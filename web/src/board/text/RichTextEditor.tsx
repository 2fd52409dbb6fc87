// The formatted-text field of the item dialog: a format toolbar over an editable box, with its own
// undo history, list continuation and plain-text paste.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { translate } from '../../base/i18n/translate';
import { readRuns, selectionOffsets, setSelectionOffsets } from './editorDom';
import { TextEditHistory, type EditKind } from './history';
import {
  continueList,
  formatRange,
  hasListMarkers,
  inputKind,
  removeListMarker,
  renumberLists,
  runsInRange,
  runsOf,
  runsToEditorHtml,
  splitLines,
  toggleListMarker,
  replaceRanges,
  type ListKind,
  type TextSelection,
  type TextValue,
} from './runs';
import './richText.css';

export const SPELLCHECK_UNITS = 65_536;
export const LIST_STATE_UNITS = 20_000;

export interface RichTextEditorProps {
  value: TextValue;
  onChange: (value: TextValue) => void;
  fontSize: number;
  onFontSizeChange?: (size: number) => void;
  autoFocus?: boolean;
  /** Test seam: the clock of the undo history. */
  now?: () => number;
}

type Format = 'bold' | 'italic' | 'underline' | 'strike' | 'highlight';

function isMac(): boolean {
  return typeof navigator !== 'undefined' && (navigator.platform ?? '').startsWith('Mac');
}

function shortcutTitle(label: string, keys: string[]): string {
  const mod = isMac() ? '⌘' : 'Ctrl';
  return `${label} · ${keys.map((key) => (key === 'Mod' ? mod : key)).join(' + ')}`;
}

const FORMAT_COMMANDS: Record<Exclude<Format, 'highlight'>, string> = {
  bold: 'bold',
  italic: 'italic',
  underline: 'underline',
  strike: 'strikeThrough',
};

export function RichTextEditor({ value, onChange, fontSize, onFontSizeChange, autoFocus, now = Date.now }: RichTextEditorProps) {
  const field = useRef<HTMLDivElement>(null);
  const history = useRef<TextEditHistory | null>(null);
  const composing = useRef(false);
  const [spellcheck, setSpellcheck] = useState(value.content.length <= SPELLCHECK_UNITS);
  const [pressed, setPressed] = useState<{ formats: Set<Format>; list: ListKind | null }>({ formats: new Set(), list: null });
  const [sizeText, setSizeText] = useState(String(fontSize));

  useLayoutEffect(() => {
    const element = field.current!;
    element.innerHTML = runsToEditorHtml(runsOf(value));
    history.current = new TextEditHistory({ value: readRuns(element), start: 0, end: 0 });
    if (autoFocus) element.focus({ preventScroll: true });
    // The field is filled once; later values come from the field itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => setSizeText(String(fontSize)), [fontSize]);

  const report = (next: TextValue) => {
    setSpellcheck(next.content.length <= SPELLCHECK_UNITS);
    onChange({ content: next.content, textRuns: next.textRuns });
  };

  const rewrite = (entry: TextSelection) => {
    const element = field.current!;
    element.innerHTML = runsToEditorHtml(entry.value.textRuns.length ? entry.value.textRuns : runsOf(entry.value));
    setSelectionOffsets(element, entry.start, entry.end);
  };

  const record = (entry: TextSelection, kind: EditKind, close = false) => {
    history.current!.record(entry, kind, now(), close);
  };

  const refreshToolbar = () => {
    const element = field.current;
    if (!element) return;
    const offsets = selectionOffsets(element);
    if (!offsets) return;
    const formats = new Set<Format>();
    const doc = element.ownerDocument;
    const state = (command: string) => {
      try {
        return doc.queryCommandState(command);
      } catch {
        return false;
      }
    };
    if (state('bold')) formats.add('bold');
    if (state('italic')) formats.add('italic');
    if (state('underline')) formats.add('underline');
    if (state('strikeThrough')) formats.add('strike');
    const anchor = doc.getSelection()?.getRangeAt(0).startContainer;
    const anchorElement = anchor instanceof Element ? anchor : anchor?.parentElement;
    if (anchorElement?.closest('mark') && element.contains(anchorElement.closest('mark'))) formats.add('highlight');
    let list: ListKind | null = null;
    const content = history.current?.entry.value.content ?? '';
    if (content.length <= LIST_STATE_UNITS) {
      const line = splitLines(content).find((l) => offsets.start <= l.end);
      list = line?.lineMarker.kind ?? null;
    }
    setPressed({ formats, list });
  };

  useEffect(() => {
    const doc = field.current?.ownerDocument;
    if (!doc) return;
    const onSelection = () => refreshToolbar();
    doc.addEventListener('selectionchange', onSelection);
    return () => doc.removeEventListener('selectionchange', onSelection);
  });

  const currentSelection = (): TextSelection => {
    const element = field.current!;
    const offsets = selectionOffsets(element) ?? { start: 0, end: 0 };
    return { value: readRuns(element), ...offsets };
  };

  const applyAction = (next: TextSelection | undefined) => {
    if (!next) return false;
    rewrite(next);
    record(next, 'action');
    report(next.value);
    refreshToolbar();
    return true;
  };

  const onBeforeInput = (event: InputEvent) => {
    const element = field.current!;
    if (event.inputType === 'historyUndo' || event.inputType === 'historyRedo') {
      event.preventDefault();
      restore(event.inputType === 'historyUndo' ? history.current!.undo() : history.current!.redo());
      return;
    }
    if (composing.current) return;
    const h = history.current!;
    if (h.continues(inputKind(event.inputType), now())) return;
    // Store the caret before the first input of a group so an undo puts it back.
    const offsets = selectionOffsets(element);
    if (offsets) h.select(offsets.start, offsets.end);
  };

  const onInput = (event: InputEvent) => {
    const element = field.current!;
    let entry = currentSelection();
    if (composing.current) {
      report(entry.value);
      return;
    }
    if (hasListMarkers(entry.value.content)) {
      const renumbered = renumberLists(entry.value, entry.start, entry.end);
      if (renumbered) {
        entry = renumbered;
        rewrite(entry);
      }
    }
    const data = event.data ?? '';
    record(entry, inputKind(event.inputType), /\s$/.test(data));
    report(entry.value);
    void element;
  };

  const restore = (entry: TextSelection | undefined) => {
    if (!entry) return;
    rewrite(entry);
    report(entry.value);
    refreshToolbar();
  };

  useEffect(() => {
    const element = field.current!;
    const before = (e: Event) => onBeforeInput(e as InputEvent);
    const input = (e: Event) => onInput(e as InputEvent);
    const start = () => {
      composing.current = true;
    };
    const end = () => {
      composing.current = false;
      const entry = currentSelection();
      record(entry, 'insert');
      report(entry.value);
    };
    element.addEventListener('beforeinput', before);
    element.addEventListener('input', input);
    element.addEventListener('compositionstart', start);
    element.addEventListener('compositionend', end);
    return () => {
      element.removeEventListener('beforeinput', before);
      element.removeEventListener('input', input);
      element.removeEventListener('compositionstart', start);
      element.removeEventListener('compositionend', end);
    };
  });

  const applyFormat = (format: Format) => {
    const element = field.current!;
    element.focus({ preventScroll: true });
    if (format === 'highlight') {
      const entry = currentSelection();
      if (entry.start === entry.end) return;
      const runs = runsInRange(entry.value, entry.start, entry.end);
      const all = runs.length > 0 && runs.every((run) => run.highlight);
      const value = formatRange(entry.value, entry.start, entry.end, (run) => {
        const { text: _t, highlight: _h, ...rest } = run;
        void _t;
        void _h;
        return all ? rest : { ...rest, highlight: 'yellow' };
      });
      applyAction({ ...entry, value });
      return;
    }
    element.ownerDocument.execCommand(FORMAT_COMMANDS[format]);
    const entry = currentSelection();
    record(entry, 'action');
    report(entry.value);
    refreshToolbar();
  };

  const applyList = (kind: ListKind) => {
    field.current!.focus({ preventScroll: true });
    const entry = currentSelection();
    applyAction(toggleListMarker(entry.value, entry.start, entry.end, kind));
  };

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (composing.current || event.nativeEvent.isComposing) return;
    const mod = isMac() ? event.metaKey : event.ctrlKey;
    const key = event.key.toLowerCase();
    if (['arrowleft', 'arrowright', 'arrowup', 'arrowdown', 'home', 'end', 'pageup', 'pagedown'].includes(key)) {
      history.current!.breakTyping();
      return;
    }
    if (mod && key === 'z') {
      event.preventDefault();
      restore(event.shiftKey ? history.current!.redo() : history.current!.undo());
      return;
    }
    if (!isMac() && event.ctrlKey && key === 'y') {
      event.preventDefault();
      restore(history.current!.redo());
      return;
    }
    if (mod && !event.altKey) {
      const format: Format | null =
        !event.shiftKey && key === 'b'
          ? 'bold'
          : !event.shiftKey && key === 'i'
            ? 'italic'
            : !event.shiftKey && key === 'u'
              ? 'underline'
              : event.shiftKey && key === 'x'
                ? 'strike'
                : event.shiftKey && key === 'h'
                  ? 'highlight'
                  : null;
      if (format) {
        event.preventDefault();
        applyFormat(format);
        return;
      }
    }
    const plain = !event.shiftKey && !event.metaKey && !event.ctrlKey && !event.altKey;
    if (event.key === 'Enter' && plain) {
      const entry = currentSelection();
      if (entry.start === entry.end && applyAction(continueList(entry.value, entry.start))) event.preventDefault();
      return;
    }
    if (event.key === 'Backspace' && !event.metaKey && !event.ctrlKey && !event.altKey) {
      const entry = currentSelection();
      if (entry.start === entry.end && applyAction(removeListMarker(entry.value, entry.start))) event.preventDefault();
    }
  };

  const onPaste = (event: React.ClipboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    const text = event.clipboardData.getData('text/plain');
    if (!text) return;
    const entry = currentSelection();
    if (entry.value.content.length - (entry.end - entry.start) + text.length > SPELLCHECK_UNITS) setSpellcheck(false);
    const value = replaceRanges(entry.value, [{ start: entry.start, end: entry.end, text }]);
    const caret = entry.start + text.length;
    applyAction({ value, start: caret, end: caret });
  };

  const button = (format: Format, label: string, keys: string[], glyph: string) => (
    <button
      type="button"
      className={`text-format-button format-${format}`}
      aria-label={label}
      title={shortcutTitle(label, keys)}
      aria-pressed={pressed.formats.has(format)}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => applyFormat(format)}
    >
      {glyph}
    </button>
  );
  const listButton = (kind: ListKind, label: string, glyph: string) => (
    <button
      type="button"
      className={`text-format-button list-${kind}`}
      aria-label={label}
      title={label}
      aria-pressed={pressed.list === kind}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => applyList(kind)}
    >
      {glyph}
    </button>
  );

  return (
    <div className="rich-text-editor">
      <div className="text-format-toolbar" role="toolbar" aria-label={translate('文字格式')}>
        <input
          className="text-size-input"
          type="number"
          min={8}
          max={200}
          required
          value={sizeText}
          aria-label={translate('字号')}
          onChange={(e) => {
            setSizeText(e.target.value);
            const size = Number(e.target.value);
            if (e.target.value !== '' && Number.isFinite(size) && size >= 8 && size <= 200) onFontSizeChange?.(size);
          }}
        />
        {button('bold', translate('粗体'), ['Mod', 'B'], 'B')}
        {button('italic', translate('斜体'), ['Mod', 'I'], 'I')}
        {button('underline', translate('下划线'), ['Mod', 'U'], 'U')}
        {button('strike', translate('删除线'), ['Mod', 'Shift', 'X'], 'S')}
        {button('highlight', translate('高亮'), ['Mod', 'Shift', 'H'], 'H')}
        <span className="text-format-divider" aria-hidden="true" />
        {listButton('check', translate('复选框'), '☐')}
        {listButton('radio', translate('单选按钮'), '○')}
        {listButton('number', translate('数字编号'), '1.')}
      </div>
      <div
        ref={field}
        className="rich-text-input"
        contentEditable
        suppressContentEditableWarning
        role="textbox"
        aria-multiline="true"
        aria-label={translate('内容')}
        spellCheck={spellcheck}
        style={{ fontSize }}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onDrop={(e) => e.preventDefault()}
        onMouseDown={() => history.current?.breakTyping()}
      />
    </div>
  );
}
