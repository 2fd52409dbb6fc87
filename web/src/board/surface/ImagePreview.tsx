// A picture shown over the board at the board's size, closed by Escape, its button or a click beside it.
import { useEffect, useRef } from 'react';
import { translate } from '../../base/i18n/translate';
import type { CanvasItem } from '../../base/model/document';
import { useNativeTooltipsOff } from '../../base/ui/nativeTooltips';

export function ImagePreview({ item, src, onClose }: { item: CanvasItem; src: string; onClose: () => void }) {
  useNativeTooltipsOff();
  const close = useRef<HTMLButtonElement>(null);
  const previous = useRef<Element | null>(null);
  useEffect(() => {
    previous.current = document.activeElement;
    close.current?.focus();
    return () => {
      const before = previous.current;
      if (before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
    };
  }, []);
  const title = item.title || item.assetName || '';
  return (
    <div
      className="board-preview"
      role="dialog"
      aria-modal="true"
      aria-label={translate('图片预览')}
      onPointerDown={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onClick={(e) => {
        if (!(e.target as Element).closest('img, .board-preview-close')) onClose();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Tab') {
          e.preventDefault();
          close.current?.focus();
        } else if (e.key === 'Escape') {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <div className="board-preview-header">
        <span className="board-preview-title">{title}</span>
        <button ref={close} type="button" className="board-preview-close" aria-label={translate('关闭图片预览')} onClick={onClose}>
          ×
        </button>
      </div>
      <img className="board-preview-image" src={src} alt={title} draggable={false} />
    </div>
  );
}
