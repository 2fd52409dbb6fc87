// Mounts the main window's workspace store (with its guarded close) and the preferences on their
// own, over the local workspace: the store's save loop, emergency copy, quit and close, without
// the account gate in front of them.
import '../../src/base/i18n/current';
import '../../src/base/preferences/theme.css';
import { createRoot } from 'react-dom/client';
import { usePreferences } from '../../src/base/preferences/usePreferences';
import { useWorkspaceStore } from '../../src/services/workspace/useWorkspaceStore';

function Page() {
  usePreferences();
  const view = useWorkspaceStore();
  return (
    <main className="board-background" style={{ minHeight: '100vh', padding: 32, boxSizing: 'border-box' }}>
      <h1>{view.workspace ? view.workspace.projects[0]?.name : '…'}</h1>
      <p id="state" data-status={view.status} data-generation={view.generation} />
    </main>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
