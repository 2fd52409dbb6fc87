// "添加素材": a drop zone that imports files (a click opens the system file dialog), and buttons
// for a new web link and a new note.
import { useRef, useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { Modal } from '../../base/ui/Modal';

export interface AddMediaDialogProps {
  busy: boolean;
  /** Imports the files, or opens the system file dialog when none are given. */
  onImport: (files?: File[]) => void;
  onAddLink: () => void;
  onAddNote: () => void;
  onClose: () => void;
}

export function AddMediaDialog({ busy, onImport, onAddLink, onAddNote, onClose }: AddMediaDialogProps) {
  const [dragging, setDragging] = useState(false);
  // Nested enter and leave events: the highlight ends only when the pointer really left.
  const depth = useRef(0);
  const hasFiles = (event: React.DragEvent) => Array.from(event.dataTransfer.types).includes('Files');
  return (
    <Modal title={translate('添加素材')} onClose={onClose}>
      <button
        type="button"
        className={`media-drop-zone${dragging ? ' is-dragging' : ''}`}
        disabled={busy}
        onClick={() => onImport()}
        onDragEnter={(e) => {
          if (!hasFiles(e)) return;
          e.preventDefault();
          depth.current += 1;
          setDragging(true);
        }}
        onDragOver={(e) => {
          if (!hasFiles(e)) return;
          e.preventDefault();
          e.stopPropagation();
          e.dataTransfer.dropEffect = busy ? 'none' : 'copy';
        }}
        onDragLeave={() => {
          depth.current = Math.max(0, depth.current - 1);
          if (depth.current === 0) setDragging(false);
        }}
        onDrop={(e) => {
          e.preventDefault();
          e.stopPropagation();
          depth.current = 0;
          setDragging(false);
          const files = Array.from(e.dataTransfer.files);
          if (!busy && files.length > 0) onImport(files);
        }}
      >
        <strong>{busy ? translate('正在导入素材…') : dragging ? translate('松开以添加素材') : translate('点击或拖入文件')}</strong>
        <span>{translate('图片、视频、音频')}</span>
      </button>
      <div className="modal-footer">
        <button type="button" onClick={onAddLink}>{translate('添加网页')}</button>
        <button type="button" onClick={onAddNote}>{translate('添加文字')}</button>
      </div>
    </Modal>
  );
}
