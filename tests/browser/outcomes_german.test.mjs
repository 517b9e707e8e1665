// The outcome cases of outcomes.test.mjs in a German session: every cause,
// question and history line in German.

import { Suite } from './lib/harness.mjs';
import { outcomeCases } from './lib/outcome_cases.mjs';

const suite = new Suite('outcomes-german', { lang: 'ger' });
outcomeCases(suite, {
  serverDownWarning: /^Der Support-Server antwortet nicht \(Verbindung gescheitert: .+\)\. Das Senden scheitert/,
  serverDownCause: /wurde nicht gesendet\. Der Support-Server war nicht erreichbar \(.+\)\. Prüfen Sie/,
  serverDownNote: /^Support-Anfrage nicht gesendet„Server down .*“: Der Support-Server war nicht erreichbar/,
  failedRow: /gescheitert: Der Support-Server war nicht erreichbar/,
  noRoomWarning: /^Kein Volume hat die 26,2 MB, die ein Paket braucht:/,
  noRoomCause: /^Für das Paket ist nicht genug Platz frei: Es braucht 26,2 MB auf einem von .*Geben Sie/,
  againTitle: /^Dieselbe Anfrage noch einmal senden\?$/,
  pageTitle: /^Support-Center$/,
  copy: 'Kopieren',
  stepCount: /^Schritt 1 von \d+$/,
  codeRefused: /wurde schon benutzt oder ist abgelaufen/,
});
export default suite;
