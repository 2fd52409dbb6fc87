// The page's root. The main window keeps its workspace store and preferences here, so the
// program saves, closes and quits through the guarded close from the first paint on; the views
// load on demand. The collector window ("?collector=1") has neither.
import { lazy, Suspense } from 'react';
import { usePreferences } from '../preferences/usePreferences';
import { useWorkspaceStore } from '../workspace/useWorkspaceStore';

const App = lazy(() => import('./App').then((module) => ({ default: module.App })));

/** Whether this page is the collector window's. */
export function isCollectorPage(search: string = window.location.search): boolean {
  return new URLSearchParams(search).get('collector') === '1';
}

function MainRoot() {
  usePreferences();
  useWorkspaceStore();
  return (
    <Suspense fallback={null}>
      <App />
    </Suspense>
  );
}

export function Root({ collector = isCollectorPage() }: { collector?: boolean }) {
  if (collector) {
    return (
      <Suspense fallback={null}>
        <App />
      </Suspense>
    );
  }
  return <MainRoot />;
}
