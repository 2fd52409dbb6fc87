// One item on the board: its positioned element with classes and style variables, and what it
// shows — text with runs and list lines, shapes, media and link cards.
import { memo, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import type { Language } from '../../base/i18n/languages';
import { translatorIn } from '../../base/i18n/translate';
import { contrastClass, withOpacity, NOTE_COLORS, ITEM_DEFAULTS, type CanvasItem, type TextRun } from '../../base/model/document';
import { arrowEndpoints, pathPoints, smoothPathData } from '../../base/model/geometry';
import { runsOf, splitLines, type TextLine } from '../text/runs';
import { imageCacheKey } from './imageCache';
import { useItemLanguage, type ItemLanguages } from './languageStages';
import { MediaFrame } from './MediaFrame';

/** The longest text a board item shows; the full text opens in the editor. */
export const SHOWN_TEXT_UNITS = 4096;

export interface ItemViewProps {
  item: CanvasItem;
  selected: boolean;
  src: string;
  mediaScope: string;
  /** Check boxes and radio buttons may be toggled (select tool, editable, unlocked). */
  togglable: boolean;
  /** Unique per board; marker ids are built from it, never from item ids. */
  markerId: string;
  allowFullscreen: boolean;
  /**
   * The board's item languages: the item's is its lang attribute (which sets its fonts) and the
   * language of its own texts ("打开", tooltips, its accessible name). It follows the interface
   * language, on the board's schedule.
   */
  languages: ItemLanguages;
  /** Edited in place: the editor drawn over the item shows the text, so the item's own is hidden. */
  editing: boolean;
  onToggleLine: (itemId: string, lineStart: number) => void;
  onPreview: (itemId: string) => void;
  onOpenLink: (itemId: string) => void;
}

function kindLabel(type: CanvasItem['type'], language: Language): string {
  const translate = translatorIn(language);
  switch (type) {
    case 'image':
      return translate('图片');
    case 'video':
      return translate('视频');
    case 'audio':
      return translate('音频');
    case 'text':
      return translate('文字');
    case 'shape':
      return translate('图形');
    default:
      return translate('网页');
  }
}

export function noteColorClass(color: string | undefined): string {
  return `note-${color !== undefined && (NOTE_COLORS as readonly string[]).includes(color) ? color : 'white'}`;
}

function isNote(item: CanvasItem): boolean {
  return item.type === 'text' && item.textStyle !== 'plain';
}

function Icon({ name, className }: { name: 'lock' | 'globe' | 'audio' | 'expand'; className: string }) {
  const paths: Record<typeof name, string> = {
    lock: 'M5 7V5a3 3 0 0 1 6 0v2M4 7h8v6H4z',
    globe: 'M8 2a6 6 0 1 0 0 12A6 6 0 0 0 8 2zM2 8h12M8 2c2 2 2 10 0 12M8 2c-2 2-2 10 0 12',
    audio: 'M6 12V4l7-1.5v8M6 12a2 2 0 1 1-2-2 2 2 0 0 1 2 2zm7-1.5a2 2 0 1 1-2-2 2 2 0 0 1 2 2z',
    expand: 'M3 7V3h4M13 9v4H9M3 3l4 4M13 13L9 9',
  };
  return (
    <svg className={className} viewBox="0 0 16 16" width="12" height="12" aria-hidden="true">
      <path d={paths[name]} fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function Lock({ locked }: { locked?: boolean }) {
  return locked ? <Icon name="lock" className="item-lock" /> : null;
}

/** The item's properties with its language as it shows now. */
type ItemParts = ItemViewProps & { language: Language };

export const ItemView = memo(function ItemView(itemProps: ItemViewProps) {
  const language = useItemLanguage(itemProps.languages, itemProps.item.id);
  const props: ItemParts = { ...itemProps, language };
  const { item, selected } = props;
  const classes = ['board-item', `board-item-${item.type}`];
  if (item.type === 'shape' && item.shape === 'path') classes.push('is-path');
  if (item.type === 'text' && item.textStyle === 'plain') classes.push('is-plain-text');
  const style: CSSProperties & Record<string, string | number> = {
    left: item.x,
    top: item.y,
    width: item.width,
    height: item.height,
  };
  if (item.type === 'text') {
    const fill = item.fill;
    if (isNote(item) && fill !== undefined && fill !== 'none') {
      const contrast = contrastClass(fill, item.fillOpacity ?? 1);
      if (contrast) classes.push(`on-${contrast}-fill`);
      style.background = withOpacity(fill, item.fillOpacity ?? 1);
    }
    classes.push(noteColorClass(item.color));
    if (item.textStyle === 'plain') style.fontSize = item.fontSize ?? ITEM_DEFAULTS.plainFontSize;
  }
  if (item.textColor !== undefined) {
    style['--item-text-color'] = withOpacity(item.textColor, item.textOpacity ?? 1);
    style['--item-text-opacity'] = 1;
  } else {
    style['--item-text-opacity'] = item.textOpacity ?? 1;
  }
  if (selected) classes.push('is-selected');
  if (item.locked) classes.push('is-locked');
  if (props.editing) classes.push('is-editing-in-place');

  // The parts are drawn again for a change of language only where they show a text of their own.
  let body: ReactNode;
  switch (item.type) {
    case 'text':
      body = <TextItem item={item} togglable={props.togglable} onToggleLine={props.onToggleLine} language={props.language} />;
      break;
    case 'shape':
      body = <ShapeView item={item} markerId={props.markerId} />;
      break;
    case 'link':
      body = <LinkCard item={item} src={props.src} language={props.language} onOpenLink={props.onOpenLink} />;
      break;
    default:
      body = <MediaItem {...props} />;
  }
  return (
    <div
      className={classes.join(' ')}
      style={style}
      data-testid={`board-item-${item.id}`}
      data-item-id={item.id}
      lang={props.language}
      role="group"
      aria-label={`${kindLabel(item.type, props.language)}: ${item.title}`}
    >
      {body}
    </div>
  );
});

const MediaItem = memo(function MediaItem({ item, src, mediaScope, allowFullscreen, onPreview, language }: ItemParts) {
  const translate = translatorIn(language);
  const kind = item.type as 'image' | 'video' | 'audio';
  const name = item.title || item.assetName || '';
  const cacheKey = mediaScope && item.assetId ? imageCacheKey(mediaScope, item.assetId) : null;
  const frame = useRef<HTMLDivElement>(null);
  const fullscreen = () => {
    const video = frame.current?.querySelector('video');
    if (!video) return;
    video.controls = true;
    const off = () => {
      if (!frame.current?.ownerDocument.fullscreenElement) {
        video.controls = false;
        video.removeEventListener('fullscreenchange', off);
      }
    };
    video.addEventListener('fullscreenchange', off);
    video.requestFullscreen().catch(() => {
      video.controls = false;
      video.removeEventListener('fullscreenchange', off);
    });
  };
  return (
    <div ref={frame} className="media-item">
      <MediaFrame
        kind={kind}
        src={item.assetId ? src : ''}
        cacheKey={cacheKey}
        title={name}
        alt={item.title || item.assetName || translate('图片参考')}
        onPreview={kind === 'image' ? () => onPreview(item.id) : undefined}
        language={language}
      />
      <div className="media-caption">
        {kind === 'audio' && (
          <Icon name="audio" className="caption-icon" />
        )}
        <span className="caption-title">{name}</span>
        <Lock locked={item.locked} />
        {kind === 'video' && allowFullscreen && (
          <button
            type="button"
            className="caption-fullscreen"
            aria-label={translate('视频全屏')}
            title={translate('视频全屏')}
            onPointerDown={(e) => e.stopPropagation()}
            onDoubleClick={(e) => e.stopPropagation()}
            onClick={fullscreen}
          >
            <Icon name="expand" className="caption-fullscreen-icon" />
          </button>
        )}
      </div>
    </div>
  );
});

// ---------------------------------------------------------------------------------------------
// Text

function RunSpans({ runs }: { runs: readonly TextRun[] }) {
  return (
    <>
      {runs.map((run, index) => {
        const style: CSSProperties = {};
        if (run.bold) style.fontWeight = 700;
        if (run.italic) style.fontStyle = 'italic';
        const lines = [run.underline ? 'underline' : '', run.strike ? 'line-through' : ''].filter(Boolean);
        if (lines.length) style.textDecoration = lines.join(' ');
        const text = run.text;
        return (
          <span key={index} className={run.highlight ? 'rt-highlight' : undefined} style={style}>
            {text}
          </span>
        );
      })}
    </>
  );
}

/** The runs of content cut at `limit` units. */
function cutRunsTo(runs: readonly TextRun[], limit: number): TextRun[] {
  const result: TextRun[] = [];
  let used = 0;
  for (const run of runs) {
    if (used >= limit) break;
    const take = run.text.slice(0, limit - used);
    if (take) result.push({ ...run, text: take });
    used += take.length;
  }
  return result;
}

/** Runs covering content offsets [start, end). */
function runsBetween(runs: readonly TextRun[], start: number, end: number): TextRun[] {
  const result: TextRun[] = [];
  let position = 0;
  for (const run of runs) {
    const runStart = position;
    const runEnd = position + run.text.length;
    position = runEnd;
    const from = Math.max(start, runStart);
    const to = Math.min(end, runEnd);
    if (to > from) result.push({ ...run, text: run.text.slice(from - runStart, to - runStart) });
  }
  return result;
}

/** The shown length of a text: at most 4,096 units, never splitting a surrogate pair. */
export function shownLength(content: string): number {
  if (content.length <= SHOWN_TEXT_UNITS) return content.length;
  let n = SHOWN_TEXT_UNITS;
  const high = content.charCodeAt(n - 1);
  const low = content.charCodeAt(n);
  if (high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) n -= 1;
  return n;
}

/** The lines shown line by line for list content; `undefined` when the text shows as one flow. */
export function shownListLines(content: string, n: number): TextLine[] | undefined {
  const head = content.slice(0, n + 8);
  if (!/(^|\n)(☐ |☑ |○ |◉ |\d{1,4}\. )/.test(head)) return undefined;
  const lines = splitLines(content).filter((line) => line.start < n || (line.start === n && n === content.length));
  if (content.length > n && lines.length > 0) {
    const last = lines[lines.length - 1];
    if (last.lineMarker.kind && n < last.start + last.lineMarker.markerLength) lines.pop();
  }
  return lines;
}

interface TextItemProps {
  item: CanvasItem;
  togglable: boolean;
  onToggleLine: (itemId: string, lineStart: number) => void;
  language: Language;
}

/**
 * Whether a text item shows a text of its own (besides its content and title): the note's heading
 * without a title, the fallback of an empty text, the label of a cut text, the names of check
 * boxes and radio buttons. Only then is it drawn again for a change of language.
 */
export function showsOwnTexts(item: CanvasItem): boolean {
  const content = item.content ?? '';
  if (content === '' || content.length > SHOWN_TEXT_UNITS) return true;
  if (isNote(item) && !item.title) return true;
  return /(^|\n)(☐|☑|○|◉) /.test(content.slice(0, SHOWN_TEXT_UNITS + 8));
}

const TextItem = memo(
  function TextItem({ item, togglable, onToggleLine, language }: TextItemProps) {
    return <TextParts item={item} togglable={togglable} onToggleLine={onToggleLine} language={language} />;
  },
  (a, b) =>
    a.item === b.item &&
    a.togglable === b.togglable &&
    a.onToggleLine === b.onToggleLine &&
    (a.language === b.language || !showsOwnTexts(a.item)),
);

function TextParts({ item, togglable, onToggleLine, language }: TextItemProps) {
  const translate = translatorIn(language);
  const note = isNote(item);
  return (
    <>
      {note && (
        <div className="note-heading">
          <span className="note-title">{item.title || translate('文字笔记')}</span>
          <Lock locked={item.locked} />
        </div>
      )}
      <TextBody item={item} togglable={togglable} onToggleLine={onToggleLine} language={language} />
    </>
  );
}

function TextBody({
  item,
  togglable,
  onToggleLine,
  language,
}: {
  item: CanvasItem;
  togglable: boolean;
  onToggleLine: (itemId: string, lineStart: number) => void;
  language: Language;
}) {
  const translate = translatorIn(language);
  const plain = item.textStyle === 'plain';
  const size = item.fontSize ?? (plain ? ITEM_DEFAULTS.plainFontSize : ITEM_DEFAULTS.noteFontSize);
  const lineHeight = size * (plain ? 1.4 : 1.8);
  const content = item.content ?? '';
  const body = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<{ lines: number; tooShort: boolean; height: number }>({ lines: 0, tooShort: false, height: 0 });

  useLayoutEffect(() => {
    const element = body.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(([entry]) => {
      const height = entry.contentRect.height;
      const n = Math.floor((height + 0.01) / lineHeight);
      setFit({ lines: Math.max(1, n), tooShort: height > 0 && n < 1, height });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [lineHeight]);

  const style: CSSProperties = { fontSize: size, lineHeight: `${lineHeight}px` };
  // Whole lines by height: every line box is one line height tall, whatever the engine counts as a
  // line (list rows are flex rows) and whatever fonts have arrived, so text that fits is never cut.
  const flowStyle: CSSProperties | undefined = fit.lines > 0 ? { maxHeight: fit.lines * lineHeight } : undefined;

  if (content === '') {
    return (
      <div ref={body} className="text-body is-empty" style={style}>
        <span className="text-fallback">{plain ? translate('文字') : translate('双击添加文字')}</span>
      </div>
    );
  }

  const n = shownLength(content);
  const cut = n < content.length;
  const runs = runsOf(item);
  const lines = shownListLines(content, n);
  let shown: ReactNode;
  if (lines) {
    shown = lines.map((line) => {
      const end = Math.min(line.end, n);
      const marker = line.lineMarker;
      if (!marker.kind) {
        const lineRuns = runsBetween(runs, line.start, end);
        return (
          <div key={line.start} className="rt-line">
            {lineRuns.length ? <RunSpans runs={lineRuns} /> : <br />}
          </div>
        );
      }
      const after = runsBetween(runs, line.start + marker.markerLength, end);
      const classes = `rt-line rt-list rt-${marker.kind}${marker.kind === 'check' && marker.checked ? ' is-done' : ''}`;
      let control: ReactNode;
      if (marker.kind === 'number') {
        control = <span className="rt-marker rt-marker-number">{marker.number}.</span>;
      } else {
        const label =
          line.text.slice(marker.markerLength).trim() || (marker.kind === 'check' ? translate('复选框') : translate('单选按钮'));
        const glyph = marker.kind === 'check' ? (marker.checked ? '☑' : '☐') : marker.checked ? '◉' : '○';
        control = togglable ? (
          <button
            type="button"
            className="rt-marker rt-control"
            role={marker.kind === 'check' ? 'checkbox' : 'radio'}
            aria-checked={marker.checked}
            aria-label={label}
            data-line-start={line.start}
            onClick={(e) => {
              if (e.detail === 0) onToggleLine(item.id, line.start);
            }}
            onDoubleClick={(e) => e.stopPropagation()}
          >
            {glyph}
          </button>
        ) : (
          <span
            className="rt-marker rt-control"
            role={marker.kind === 'check' ? 'checkbox' : 'radio'}
            aria-checked={marker.checked}
            aria-label={label}
            aria-disabled="true"
          >
            {glyph}
          </span>
        );
      }
      return (
        <div key={line.start} className={classes}>
          {control}
          <span className="rt-text">
            <RunSpans runs={after} />
          </span>
        </div>
      );
    });
  } else {
    shown = <RunSpans runs={cut ? cutRunsTo(runs, n) : runs} />;
  }
  return (
    <div ref={body} className={`text-body${fit.tooShort ? ' is-too-short' : ''}`} style={style}>
      {fit.tooShort ? (
        <span className="text-too-short" style={{ fontSize: Math.min(size, fit.height) }}>
          ...
        </span>
      ) : (
        <div className="text-flow" style={flowStyle}>
          {shown}
          {cut && '…'}
        </div>
      )}
      {cut && (
        <span className="long-text-label" title={translate('编辑可查看完整内容')}>
          {translate('长文本预览')}
        </span>
      )}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------
// Shapes

export const ShapeView = memo(function ShapeView({ item, markerId }: { item: CanvasItem; markerId: string }) {
  const w = item.width;
  const h = item.height;
  const sw = item.strokeWidth ?? ITEM_DEFAULTS.strokeWidth;
  const p = sw / 2 + 1;
  const stroke = item.stroke ?? ITEM_DEFAULTS.shapeStroke;
  const fill = item.fill ?? ITEM_DEFAULTS.shapeFill;
  const common = {
    stroke: stroke === 'none' ? 'none' : stroke,
    strokeWidth: sw,
    strokeOpacity: item.strokeOpacity ?? 1,
    fill: fill === 'none' ? 'none' : fill,
    fillOpacity: item.fillOpacity ?? 1,
    strokeLinejoin: 'round' as const,
  };
  let shape: ReactNode;
  switch (item.shape) {
    case 'ellipse':
      shape = <ellipse cx={w / 2} cy={h / 2} rx={Math.max(1, w / 2 - p)} ry={Math.max(1, h / 2 - p)} {...common} />;
      break;
    case 'triangle':
      shape = <polygon points={`${w / 2},${p} ${w - p},${h - p} ${p},${h - p}`} {...common} />;
      break;
    case 'diamond':
      shape = <polygon points={`${w / 2},${p} ${w - p},${h / 2} ${w / 2},${h - p} ${p},${h / 2}`} {...common} />;
      break;
    case 'arrow': {
      const line = arrowEndpoints(item);
      shape = (
        <g opacity={item.strokeOpacity ?? 1}>
          <defs>
            <marker id={markerId} markerWidth={8} markerHeight={8} refX={6} refY={4} orient="auto" markerUnits="strokeWidth">
              <path d="M1,1 L6,4 L1,7" fill="none" stroke={common.stroke} strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" />
            </marker>
          </defs>
          <line {...line} stroke={common.stroke} strokeWidth={sw} strokeLinecap="round" markerEnd={`url(#${markerId})`} />
        </g>
      );
      break;
    }
    case 'path': {
      const data = smoothPathData(pathPoints(item));
      shape = (
        <>
          <path className="board-path-hit" d={data} fill="none" stroke="transparent" />
          <path
            d={data}
            fill="none"
            stroke={common.stroke}
            strokeWidth={sw}
            strokeOpacity={common.strokeOpacity}
            strokeLinecap="round"
            strokeLinejoin="round"
          />
        </>
      );
      break;
    }
    default:
      shape = (
        <rect x={p} y={p} width={Math.max(1, w - 2 * p)} height={Math.max(1, h - 2 * p)} rx={3} ry={3} {...common} />
      );
  }
  return (
    <svg className="board-shape" width={w} height={h} viewBox={`0 0 ${w} ${h}`} aria-hidden="true">
      {shape}
    </svg>
  );
});

// ---------------------------------------------------------------------------------------------
// Links

export function hostLabel(url: string | undefined, language: Language): string {
  const translate = translatorIn(language);
  if (!url) return translate('网页参考');
  try {
    return new URL(url).hostname.replace(/^www\./, '') || url;
  } catch {
    return url;
  }
}

const LinkCard = memo(function LinkCard({
  item,
  src,
  language,
  onOpenLink,
}: {
  item: CanvasItem;
  src: string;
  language: Language;
  onOpenLink: (itemId: string) => void;
}) {
  const translate = translatorIn(language);
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);
  const preview = !!item.assetId;
  const compact = preview && item.height < 240;
  const host = hostLabel(item.url, language);
  const showPicture = preview && src !== '' && brokenSrc !== src;
  return (
    <div className={`board-link${preview ? ' has-preview' : ''}${compact ? ' compact-preview' : ''}`}>
      {preview && (
        <div className="link-preview">
          {showPicture && <img src={src} alt="" loading="lazy" draggable={false} onError={() => setBrokenSrc(src)} />}
        </div>
      )}
      <div className="link-text">
        <div className="link-domain">
          <Icon name="globe" className="link-icon" />
          <span className="link-host" title={item.url || undefined}>
            {host}
          </span>
          <Lock locked={item.locked} />
          <button
            type="button"
            className="link-open"
            aria-label={translate('打开网页 {v0}', { v0: item.title })}
            title={translate('在浏览器中打开')}
            onPointerDown={(e) => e.stopPropagation()}
            onDoubleClick={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              onOpenLink(item.id);
            }}
          >
            {translate('打开')}
          </button>
        </div>
        <h3 className="link-title">{item.title || host}</h3>
        {item.linkDescription && <p className={`link-description${item.content ? ' has-note' : ''}`}>{item.linkDescription}</p>}
        {item.content && <p className="link-note">{item.content}</p>}
      </div>
    </div>
  );
});
