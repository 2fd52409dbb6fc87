// The item dialog: title, text, a link's address and note, colours and stroke width of one item,
// inside the dialog frame. Nothing reaches the canvas before "保存".
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { translate } from '../../base/i18n/translate';
import type { CanvasItem } from '../../base/model/document';
import { normalizeLinkUrl } from '../../base/model/document';
import { RichTextEditor } from '../text/RichTextEditor';
import { runsOf } from '../text/runs';
import { Modal } from '../../base/ui/Modal';
import { ColorControl } from './ColorControl';
import { draftChanged, saveDraft } from './itemEdit';

/** The theme colour of a CSS variable, with the fallbacks of the light and dark themes. */
export function themeColor(variable: string, dark: boolean): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(variable).trim();
  if (/^#[0-9a-f]{6}$/i.test(value)) return value;
  if (variable === '--text') return dark ? '#eef2ef' : '#252a27';
  return dark ? '#333333' : '#ffffff';
}

export interface ItemEditDialogProps {
  item: CanvasItem;
  original?: CanvasItem;
  colorsOnly?: boolean;
  /** A new item: its default title is selected when the title field takes the focus, so typing replaces it. */
  isNew?: boolean;
  dark?: boolean;
  onSave: (edited: CanvasItem) => void;
  onClose: () => void;
  onOpenLink?: (url: string) => Promise<void>;
}

function dialogTitle(item: CanvasItem, colorsOnly: boolean): string {
  if (colorsOnly) return translate('颜色与透明度');
  if (item.type === 'text') return translate('文字');
  if (item.type === 'link') return translate('网页参考');
  if (item.type === 'shape') return item.shape === 'path' ? translate('画笔') : translate('图形');
  return translate('素材信息');
}

export function ItemEditDialog({ item, original = item, colorsOnly = false, isNew = false, dark = false, onSave, onClose, onOpenLink }: ItemEditDialogProps) {
  const [draft, setDraft] = useState<CanvasItem>(item);
  const [error, setError] = useState('');
  const [confirming, setConfirming] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  const saveButton = useRef<HTMLButtonElement>(null);
  const patch = (fields: Partial<CanvasItem>) => setDraft((current) => ({ ...current, ...fields }));
  const plain = draft.type === 'text' && draft.textStyle === 'plain';
  useEffect(() => {
    if (confirming) saveButton.current?.focus();
  }, [confirming]);

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    const result = saveDraft(draft, original);
    if ('error' in result) {
      setConfirming(false);
      setError(result.error);
      return;
    }
    onSave(result.item);
  };
  const requestClose = () => {
    if (confirming) setConfirming(false);
    else if (draftChanged(draft, original)) setConfirming(true);
    else onClose();
  };
  const colour = (label: string, field: 'textColor' | 'fill' | 'stroke', opacityField: 'textOpacity' | 'fillOpacity' | 'strokeOpacity', fallback: string, following?: { themeColor: string; opacityWhileFollowing: boolean }) => (
    <ColorControl
      label={label}
      color={draft[field]}
      opacity={draft[opacityField] ?? 1}
      fallback={fallback}
      following={following}
      onChange={(color, opacity) => {
        const next = { ...draft, [opacityField]: opacity };
        if (color === undefined) delete next[field];
        else next[field] = color;
        setDraft(next);
      }}
    />
  );
  const width = (
    <label className="modal-field">
      {translate('粗细')}
      <input
        type="number"
        min={1}
        max={20}
        step={1}
        value={draft.strokeWidth ?? 2}
        onChange={(e) => {
          const value = Number(e.target.value);
          if (Number.isInteger(value) && value >= 1 && value <= 20) patch({ strokeWidth: value });
        }}
      />
    </label>
  );
  const validLink = draft.type === 'link' && normalizeLinkUrl(draft.url ?? '') !== null;

  return (
    <Modal title={dialogTitle(draft, colorsOnly)} onClose={requestClose} closeOnBackdrop={false}>
      <form ref={form} className="modal-form" onSubmit={submit}>
        {!colorsOnly && !plain && (
          <label className="modal-field">
            {translate('标题')}
            <input
              maxLength={200}
              value={draft.title}
              onChange={(e) => patch({ title: e.target.value })}
              onFocus={isNew && draft.title === original.title ? (e) => e.currentTarget.select() : undefined}
            />
          </label>
        )}
        {!colorsOnly && draft.type === 'text' && (
          <div className="modal-field">
            {translate('内容')}
            <RichTextEditor
              value={{ content: draft.content ?? '', textRuns: runsOf(draft) }}
              onChange={(value) => patch({ content: value.content, textRuns: value.textRuns })}
              fontSize={draft.fontSize ?? (plain ? 24 : 15)}
              onFontSizeChange={(size) => patch({ fontSize: size })}
              autoFocus={plain}
            />
          </div>
        )}
        {!colorsOnly && draft.type === 'link' && (
          <>
            <label className="modal-field">
              {translate('网页地址')}
              <input required placeholder="https://" value={draft.url ?? ''} onChange={(e) => patch({ url: e.target.value })} />
            </label>
            <label className="modal-field">
              {translate('备注')}
              <textarea rows={4} value={draft.content ?? ''} onChange={(e) => patch({ content: e.target.value })} />
            </label>
          </>
        )}
        {!colorsOnly && (draft.type === 'image' || draft.type === 'video' || draft.type === 'audio') && (
          <>
            <label className="modal-field">
              {translate('内容')}
              <textarea rows={6} value={draft.content ?? ''} onChange={(e) => patch({ content: e.target.value })} />
            </label>
            {draft.assetName && <p className="modal-note">{translate('原始文件：')}{draft.assetName}</p>}
          </>
        )}
        {draft.type === 'text' && colour(translate('文字'), 'textColor', 'textOpacity', '#000000', { themeColor: themeColor('--text', dark), opacityWhileFollowing: true })}
        {draft.type === 'text' && !plain && colour(translate('笔记背景'), 'fill', 'fillOpacity', '#ffffff', { themeColor: themeColor('--surface', dark), opacityWhileFollowing: false })}
        {draft.type === 'shape' && draft.shape !== 'arrow' && draft.shape !== 'path' && (
          <>
            {colour(translate('边框'), 'stroke', 'strokeOpacity', '#526fe8')}
            {width}
            {colour(translate('填充'), 'fill', 'fillOpacity', '#dce5ff')}
          </>
        )}
        {draft.type === 'shape' && (draft.shape === 'arrow' || draft.shape === 'path') && (
          <>
            {colour(draft.shape === 'arrow' ? translate('箭头') : translate('线条'), 'stroke', 'strokeOpacity', '#526fe8')}
            {width}
          </>
        )}
        {error && <p className="modal-error" role="alert">{error}</p>}
        <div className="modal-footer">
          {validLink && onOpenLink && (
            <button type="button" onClick={() => onOpenLink(normalizeLinkUrl(draft.url ?? '') as string).catch((e: unknown) => setError(e instanceof Error ? e.message : String(e)))}>
              {translate('打开网页')}
            </button>
          )}
          <button type="button" onClick={onClose}>{translate('取消')}</button>
          <button type="submit" className="primary">{translate('保存')}</button>
        </div>
      </form>
      {confirming && (
        <div className="modal-confirm" role="alertdialog" aria-label={translate('保存修改？')}>
          <h3>{translate('保存修改？')}</h3>
          <p>{translate('这张卡片有尚未保存的修改。')}</p>
          <div className="modal-footer">
            <button type="button" onClick={() => setConfirming(false)}>{translate('继续编辑')}</button>
            <button type="button" onClick={onClose}>{translate('不保存')}</button>
            <button type="button" ref={saveButton} className="primary" onClick={() => submit()}>{translate('保存')}</button>
          </div>
        </div>
      )}
    </Modal>
  );
}
