// The collector window's page: the floating collector and nothing else.
import { Collector } from '../collector';

export function CollectorPage() {
  return <Collector />;
}
