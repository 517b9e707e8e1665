// What went wrong and what to do, and nothing typed lost, in English: a
// stopped support server, a device without room, two sends, a session that
// ends mid-draft, keyboard use during a collection, and axe-core on every
// view (lib/outcome_cases.mjs).

import { Suite } from './lib/harness.mjs';
import { outcomeCases } from './lib/outcome_cases.mjs';

const suite = new Suite('outcomes');
outcomeCases(suite, {
  serverDownWarning: /^The support server does not answer \(connection failed: .+\)\. Sending will probably fail/,
  serverDownCause: /was not sent\. The support server could not be reached \(.+\)\. Check the device’s network/,
  serverDownNote: /^Support request not sent“Server down .*”: The support server could not be reached/,
  failedRow: /failed: The support server could not be reached/,
  noRoomWarning: /^No volume has the 26\.2 MB a bundle needs:/,
  noRoomCause: /^There is not enough free space for the bundle: it needs 26\.2 MB on one of .*Free some space/,
  againTitle: /^Send the same request again\?$/,
  pageTitle: /^Support Center$/,
  copy: 'Copy',
  stepCount: /^Step 1 of \d+$/,
  codeRefused: /has been used or has expired/,
});
export default suite;
