// The cloud controller as a view hook: one controller for the life of the main view, over the
// workspace store, redrawn whenever its state changes. The view calls it once, with the store of
// `useWorkspaceStore`; the live registry is the controller's (`live` of the result).
import { useEffect, useState, useSyncExternalStore } from 'react';
import type { WorkspaceStore } from '../workspace/store';
import { CloudControllerCore } from './controller';
import type { CloudController, CloudControllerOptions } from './types';

export function useCloudController(store: WorkspaceStore, options: CloudControllerOptions): CloudController {
  const [core] = useState(() => new CloudControllerCore(store, options));
  // The bridge, client, page signals, clock and storage stay those of the first render.
  core.updateOptions(options);
  useEffect(() => core.attach(), [core]);
  useSyncExternalStore(core.subscribe, core.getVersion);
  return core.view();
}
