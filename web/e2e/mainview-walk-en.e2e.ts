// The walk of the main window (harness/mainViewWalk) in en.
import { walkTheMainWindow } from './harness/mainViewWalk';

walkTheMainWindow('en');
