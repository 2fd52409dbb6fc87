// The page's root. The collector window ("?collector=1") shows the collector view and never reads
// the session or the workspace; every other page is the main window: its preferences apply from
// the first paint on, and the account gate decides between the sign-in page and the main view.
import { lazy, Suspense, type ReactNode } from 'react';
import { currentShell } from '../base/bridge/flag';
import { usePreferences } from '../base/preferences/usePreferences';
import { AccountGate } from './AccountGate';
import { isCollectorPage } from './mainWindowStart';
import { RenderErrorBoundary } from './RenderErrorBoundary';
import './app.css';

const CollectorPage = lazy(() => import('./CollectorPage').then((module) => ({ default: module.CollectorPage })));

function MainWindow() {
  const preferences = usePreferences();
  return <AccountGate preferences={preferences} />;
}

export function Root({ collector = currentShell() !== undefined && isCollectorPage() }: { collector?: boolean }): ReactNode {
  return (
    <RenderErrorBoundary>
      {collector ? (
        <Suspense fallback={null}>
          <CollectorPage />
        </Suspense>
      ) : (
        <MainWindow />
      )}
    </RenderErrorBoundary>
  );
}
