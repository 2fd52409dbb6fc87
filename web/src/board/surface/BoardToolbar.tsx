// The board's toolbar: the drawing tools' buttons, the selection's actions and the zoom controls.
import { useRef, type ReactNode } from 'react';
import { translate } from '../../base/i18n/translate';
import { clampZoom } from '../../base/model/geometry';
import { useToolbarPlace } from './toolbarPlace';

export function BoardToolbar({
  zoom,
  readOnly,
  hasSelection,
  toolButtons,
  selectionActions,
  onZoom,
  onFit,
}: {
  zoom: number;
  readOnly: boolean;
  hasSelection: boolean;
  toolButtons?: ReactNode;
  selectionActions?: ReactNode;
  onZoom: (next: (zoom: number) => number) => void;
  onFit: () => void;
}) {
  const bar = useRef<HTMLDivElement>(null);
  const joined = useRef<HTMLDivElement>(null);
  useToolbarPlace(bar, joined);
  return (
    <div ref={bar} className="board-toolbar" onPointerDown={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
      {toolButtons}
      {!readOnly && <div ref={joined} className="board-toolbar-selection">{selectionActions}</div>}
      <div className="board-zoom-group" role="group">
        <button
          type="button"
          className="board-zoom-out"
          aria-label={translate('缩小画布')}
          title={translate('缩小')}
          disabled={zoom <= 0.1}
          onClick={() => onZoom((z) => z / 1.2)}
        >
          −
        </button>
        <button
          type="button"
          className="board-zoom-label"
          aria-label={translate('重置缩放为百分之百')}
          title={translate('重置为 100%')}
          onClick={() => onZoom(() => 1)}
        >
          {Math.round(clampZoom(zoom) * 100)}%
        </button>
        <button
          type="button"
          className="board-zoom-in"
          aria-label={translate('放大画布')}
          title={translate('放大')}
          disabled={zoom >= 4}
          onClick={() => onZoom((z) => z * 1.2)}
        >
          +
        </button>
      </div>
      <button
        type="button"
        className="board-fit"
        aria-label={translate('适应画布')}
        title={hasSelection ? translate('适应选中素材') : translate('适应全部素材')}
        onClick={onFit}
      >
        ⤢
      </button>
    </div>
  );
}
