// Die deutschen Texte der Seite (the page's German texts: the same keys as
// en.js).

export default {
  'page.title': 'Support-Center',
  'page.skip': 'Zum Support-Center springen',
  'page.tabs': 'Ansichten des Support-Centers',
  'page.loading': 'Die Einstellungen des Geräts werden gelesen…',
  'tab.settings': 'Einstellungen',
  'tab.bundle': 'Debug-Paket',
  'tab.contact': 'Support kontaktieren',

  'login.title': 'Bitte melden Sie sich an',
  'login.text': 'Diese Seite gehört zum Webserver des Geräts und braucht eine Sitzung. Der ' +
      'Webserver gibt beim Start eine Anmeldeadresse aus, eine Zeile, die mit „login:“ ' +
      'beginnt (scripts/run-demo zeigt sie im Terminal, in dem die Demo läuft, und gibt bei ' +
      'jedem Druck auf die Eingabetaste dort eine neue aus). Öffnen Sie diese Adresse in ' +
      'diesem Browser: Sie meldet Sie an und führt Sie hierher zurück. Jede Adresse meldet ' +
      'einmal an.',
  'login.looksLike': 'Sie sieht so aus:',
  'login.expired': 'Ihre Sitzung ist beendet (Sie haben sich abgemeldet, oder der Webserver ' +
      'wurde neu gestartet). Öffnen Sie eine neue Anmeldeadresse.',
  'login.loggingIn': 'Anmeldung läuft…',
  'login.noCode': 'Diese Adresse enthält keinen Anmeldecode. Öffnen Sie die Adresse, die der ' +
      'Webserver ausgegeben hat (eine Zeile, die mit „login:“ beginnt).',
  'login.codeRefused': 'Diese Anmeldeadresse wurde schon benutzt oder ist abgelaufen: jede ' +
      'meldet einmal an, innerhalb von 30 Minuten. Lassen Sie sich eine neue geben (in der ' +
      'Demo mit der Eingabetaste in ihrem Terminal).',
  'login.unreachable': 'Der Webserver des Geräts ist nicht erreichbar.',
  'login.paste': 'Anmeldeadresse oder Code',
  'login.pasteHint': 'Fügen Sie hier eine neue Anmeldeadresse (oder nur ihren Code) ein.',
  'login.submit': 'Anmelden',
  'logout': 'Abmelden',

  'settings.channel': 'Fernwartungskanal',
  'settings.channelClosed': 'Der Fernwartungskanal ist geschlossen.',
  'settings.channelOpenUntil': 'Der Fernwartungskanal ist offen bis {when}.',
  'settings.channelOpen': 'Fernwartungskanal öffnen…',
  'settings.channelClose': 'Jetzt schließen',
  'settings.channelOpening': 'Der Fernwartungskanal wird geöffnet…',
  'settings.channelClosing': 'Der Fernwartungskanal wird geschlossen…',
  'settings.channelOpened': 'Der Fernwartungskanal wurde geöffnet.',
  'settings.channelClosedDone': 'Der Fernwartungskanal wurde geschlossen.',
  'settings.channelDayOnly': '{date} (das Gerät meldet nur den Tag)',
  'settings.channelRenews': 'Solange der Fernwartungskanal offen ist, beginnt seine Zeit ' +
      'beim Speichern der Einstellungen unten neu: Er bleibt dann {lifetime} ab dem ' +
      'Speichern offen.',
  'settings.sns': 'Kennung des Cloud-Dienstes',
  'settings.debug': 'Debug-Funktionen',
  'settings.logLevelUp': 'Kernel-Protokollstufe erhöhen',
  'settings.hibernation': 'Ruhezustand-Debugging',
  'settings.hibernationLevel': 'Debug-Stufe des Ruhezustands',
  'settings.hibernationLevelHint': 'Eine ganze Zahl von {min} bis {max}, die Stufen, die ' +
      'das Ruhezustand-Debugwerkzeug des Geräts annimmt.',
  'settings.hibernationLevelOff': 'Schalten Sie das Ruhezustand-Debugging ein, um eine Stufe ' +
      'zu wählen.',
  'settings.sysstat': 'Regelmäßiger Systemstatus-Auszug',
  'settings.fan': 'Lüfter-Debugging',
  'settings.fanCount': 'Lüfter in diesem Gerät: {count}',
  'settings.sources': 'Protokollquellen für Debug-Pakete',
  'settings.systemLogs': 'Systemprotokolle',
  'settings.systemLogsHint': 'Immer in jedem Debug-Paket enthalten; das lässt sich nicht ' +
      'abschalten.',
  'settings.save': 'Speichern',
  'settings.saveSources': 'Protokollquellen speichern',
  'settings.reload': 'Neu laden',
  'settings.unsaved': 'Sie haben ungespeicherte Änderungen.',
  'settings.changed': 'geändert',
  'settings.saving': 'Wird gespeichert…',
  'settings.saved': 'Die Einstellungen wurden gespeichert.',
  'settings.sourcesSaved': 'Die Protokollquellen wurden gespeichert.',
  'settings.reading': 'Die Einstellungen werden gelesen…',
  'settings.read': 'Die Einstellungen wurden vom Gerät gelesen.',
  'settings.fixErrors': 'Bitte korrigieren Sie zuerst das markierte Feld. Es wurde nichts ' +
      'gespeichert.',
  'settings.dropEdits': 'Beim erneuten Lesen gehen Ihre ungespeicherten Änderungen verloren. ' +
      'Fortfahren?',

  'conflict.title': 'Die Einstellungen wurden inzwischen auf dem Gerät geändert',
  'conflict.text': 'Seit diese Seite die Einstellungen anzeigte, wurden sie anderswo ' +
      'geändert (etwa in einem anderen Tab). Es wurde nichts gespeichert. Wählen Sie, was ' +
      'geschehen soll:',
  'conflict.setting': 'Einstellung',
  'conflict.shown': 'Diese Seite zeigte',
  'conflict.device': 'Jetzt auf dem Gerät',
  'conflict.yours': 'Ihre Wahl',
  'conflict.merge': 'Änderungen des Geräts behalten, meine speichern',
  'conflict.overwrite': 'Diese Seite so speichern, wie sie ist',
  'conflict.discard': 'Meine Änderungen verwerfen',
  'conflict.on': 'ein',
  'conflict.off': 'aus',
  'conflict.open': 'offen',
  'conflict.closed': 'geschlossen',
  'conflict.none': 'nicht aufgeführt',

  'channel.title': 'Fernwartungskanal öffnen?',
  'channel.reach': 'Solange der Kanal offen ist, können sich Support-Mitarbeiter des ' +
      'Herstellers über dessen Relay-Dienst mit diesem Gerät verbinden und als Administrator ' +
      'daran arbeiten: an seinen Einstellungen, seinen Protokollen und den Debug-Funktionen ' +
      'dieser Seite.',
  'channel.until': 'Er bleibt offen bis {when}, {lifetime} ab jetzt (die Standardzeit des ' +
      'Geräts, sofern es nicht anders eingerichtet ist), und schließt sich dann von selbst. ' +
      'Mit „Jetzt schließen“ können Sie ihn jederzeit früher schließen.',
  'channel.confirm': 'Kanal öffnen',
  'channel.cancel': 'Abbrechen',
  'channel.days': '{count} Tage',

  'field.levelRange': 'Geben Sie eine ganze Zahl von {min} bis {max} ein.',
  'field.required': 'Bitte füllen Sie dieses Feld aus.',
  'field.email': 'Geben Sie eine E-Mail-Adresse wie name@example.com ein.',
  'field.tooLong': 'Dieser Text ist zu lang: Das Gerät nimmt höchstens {limit} je Feld an. ' +
      'Kürzen Sie ihn, oder senden Sie den Rest als Datei.',
  'field.fileTooBig': '{name} ist {size} groß; Anhänge dürfen höchstens {limit} groß sein. ' +
      'Wählen Sie eine kleinere Datei.',

  'bundle.what': 'Was in das Paket kommt',
  'bundle.systemAlways': 'Die Systemprotokolle sind immer enthalten.',
  'bundle.performanceWarning': 'Die Leistungsdiagnose misst jede Festplatte und dauert ' +
      'mehrere Minuten.',
  'bundle.collect': 'Debug-Paket sammeln',
  'bundle.collecting': 'Die Protokolle werden gesammelt … {elapsed} vergangen.',
  'bundle.duration': '{m} Min. {s} s',
  'bundle.collectsWhat': 'Gesammelt wird: {sources}.',
  'bundle.collectsMasked': 'Gesammelt wird: {sources}; persönliche Daten maskiert.',
  'bundle.collectsUnmasked': 'Gesammelt wird: {sources}; nicht maskiert.',
  'steps.system_logs': 'Systemprotokolle',
  'steps.performance': 'Leistungsdiagnose',
  'steps.package': 'Protokolle von {name}',
  'steps.masking': 'Persönliche Daten maskieren',
  'steps.compressing': 'Komprimieren',
  'steps.count': 'Schritt {n} von {total}',
  'steps.state.done': '{step}: erledigt',
  'steps.state.current': '{step}: läuft',
  'steps.state.todo': '{step}: folgt',
  'bundle.download': 'debug.dat herunterladen',
  'bundle.readyInList': 'Das Debug-Paket ist fertig: Es steht unten in der Liste der Pakete.',
  'bundle.ready': 'Das Debug-Paket ist fertig ({elapsed}).',
  'bundle.noTask': 'Das Gerät hat keine Aufgabe gestartet.',
  'bundle.noSources': 'Es werden keine weiteren Protokollquellen angeboten. Schalten Sie ' +
      'sie unter Einstellungen ein.',
  'bundle.performance': 'Leistung',

  'progress.starting': 'Wird gestartet…',
  'progress.system_logs': 'Schritt: Systemprotokolle werden gesammelt',
  'progress.package': 'Schritt: Protokolle von {name} werden gesammelt',
  'progress.performance': 'Schritt: Festplatte {disk} wird gemessen',
  'progress.masking': 'Schritt: persönliche Daten werden maskiert',
  'progress.compressing': 'Schritt: das Paket wird komprimiert',
  'progress.compressingBytes': 'Schritt: das Paket wird komprimiert, {done} von {total}',

  'bundles.title': 'Pakete auf dem Gerät',
  'bundles.hint': 'Das Gerät behält jedes gesammelte Paket, bis Sie es löschen oder es ' +
      'abläuft (nach 72 Stunden, sofern nicht anders eingestellt).',
  'bundles.time': 'Gesammelt',
  'bundles.sources': 'Quellen',
  'bundles.size': 'Größe',
  'bundles.copyShaLabel': 'Die SHA-256 des Pakets vom {time} kopieren',
  'copy.copy': 'Kopieren',
  'copy.copied': 'Kopiert',
  'copy.selected': 'Markiert: Strg+C drücken',
  'bundles.sha256': 'SHA-256',
  'bundles.actions': 'Aktionen',
  'bundles.none': 'Auf dem Gerät liegen keine Pakete.',
  'bundles.systemLogs': 'Systemprotokolle',
  'bundles.unknownSources': 'Nicht festgehalten',
  'bundles.noSha': 'nicht festgehalten',
  'bundles.masked': 'Persönliche Daten maskiert',
  'bundles.leftovers': 'Von fehlgeschlagenen oder unterbrochenen Sammlungen übrig',
  'bundles.leftoverLogs': 'Gesammelte Protokolle vom {time} ({size})',
  'bundles.leftoverArchive': 'Unvollständiges Paket vom {time} ({size})',
  'bundles.incompleteFailed': 'Unvollständig: die Sammlung von {sources} ist fehlgeschlagen',
  'bundles.incompleteCut': 'Unvollständig: für {sources} war der Speicherplatz zu knapp, Protokolle können gekürzt sein',
  'bundles.download': 'Herunterladen',
  'bundles.downloadLabel': 'Das Paket vom {time} herunterladen',
  'bundles.delete': 'Löschen',
  'bundles.deleteLabel': 'Das Paket vom {time} löschen',
  'bundles.deleteConfirm': 'Das Paket vom {time} löschen? Es lässt sich nicht ' +
      'wiederherstellen.',
  'bundles.deleted': 'Das Paket vom {time} wurde gelöscht.',
  'bundles.cancel': 'Sammeln abbrechen',
  'bundles.cancelConfirm': 'Das laufende Sammeln abbrechen? Was bisher gesammelt wurde, ' +
      'wird entfernt.',
  'bundles.cancelled': 'Das Sammeln wurde abgebrochen; nichts davon wurde behalten.',
  'bundles.ended': 'Das Sammeln endete ohne Paket.',
  'bundles.noteTitle': 'Debug-Paket',
  'bundles.noteReady': 'Das um {time} gesammelte Debug-Paket kann heruntergeladen werden.',
  'error.4710': 'Dies ist kein Paket, das das Gerät aufbewahrt.',
  'error.4711': 'Dieses Sammeln wurde nicht von Ihnen gestartet.',
  'error.4712': 'Dieses Paket wird noch gesammelt; brechen Sie stattdessen das Sammeln ab.',
  'error.4713': 'Das Sammeln ist bereits beendet.',

  'mask.choice': 'Persönliche Daten maskieren',
  'mask.choiceHint': 'Adressen, E-Mail-Adressen, Namen und Seriennummern des Geräts, ' +
      'Benutzer- und Gruppennamen sowie Namen von Freigaben und Dateien werden zu ' +
      'Platzhaltern wie ip-0007 oder host-01, überall derselbe für dasselbe. Der ' +
      'Schlüssel zum Zurückübersetzen bleibt auf diesem Gerät.',
  'mask.preview': 'Zeigen, was gesendet wird',
  'mask.previewing': 'Die Protokolle werden gesammelt und maskiert, um zu zeigen, was gesendet wird…',
  'mask.summary': 'Maskiert: {items} (verschiedene Einträge; jeder wird überall zum ' +
      'selben Platzhalter, daher zählt die Tabelle unten mehr Ersetzungen).',
  'mask.and': '{list} und {last}',
  'mask.nothing': 'Maskiert: keine persönlichen Daten gefunden.',
  'mask.addresses.one': '{n} Adresse',
  'mask.addresses.other': '{n} Adressen',
  'mask.emails.one': '{n} E-Mail-Adresse',
  'mask.emails.other': '{n} E-Mail-Adressen',
  'mask.hosts.one': '{n} Hostname',
  'mask.hosts.other': '{n} Hostnamen',
  'mask.serials.one': '{n} Seriennummer',
  'mask.serials.other': '{n} Seriennummern',
  'mask.accounts.one': '{n} Benutzer- oder Gruppenname',
  'mask.accounts.other': '{n} Benutzer- und Gruppennamen',
  'mask.paths.one': '{n} Freigabe- oder Dateiname',
  'mask.paths.other': '{n} Freigabe- und Dateinamen',
  'mask.showManifest': 'Zeigen, was gesendet wird',
  'mask.manifestCaption': '{n} Dateien im Paket',
  'mask.file': 'Datei',
  'mask.size': 'Größe',
  'mask.masked': 'Maskiert',
  'mask.replaced': 'Ersetzungen',
  'mask.noneFound': 'keine gefunden',
  'mask.yes': 'ja',
  'mask.not.binary': 'nein: Binärdatei, geht unverändert hinaus',
  'mask.not.leftOut': 'nein: Binärdatei, weggelassen',
  'mask.leftOut.one': 'Weggelassen: {n} Datei (Namen maskiert).',
  'mask.leftOut.other': 'Weggelassen: {n} Dateien (Namen maskiert).',
  'mask.unmasked.one': 'Nicht maskiert: {n} Datei geht unverändert hinaus (Namen maskiert).',
  'mask.unmasked.other': 'Nicht maskiert: {n} Dateien gehen unverändert hinaus (Namen maskiert).',
  'mask.includeUnmasked': 'Nicht maskierbare Dateien unmaskiert mitschicken',
  'mask.includeWarning': 'Dateien, die sich nicht maskieren lassen (Speicherabbilder, Bilder, ' +
    'Datenbanken), gehen dann unverändert hinaus, mit allen persönlichen Daten darin; nur ihre ' +
    'Namen werden maskiert.',
  'mask.includeConfirm': 'Nicht maskierbare Dateien gehen unmaskiert hinaus, mit allen ' +
    'persönlichen Daten darin. Trotzdem mitschicken?',
  'mask.not.link': 'nein: ein Link, geht als Link hinaus',
  'mask.not.special': 'nein: eine Spezialdatei',
  'mask.kindCount': '{kind} ×{n}',
  'mask.kind.ipv4': 'IPv4',
  'mask.kind.ipv6': 'IPv6',
  'mask.kind.mac': 'MAC',
  'mask.kind.email': 'E-Mail',
  'mask.kind.host': 'Host',
  'mask.kind.domain': 'Domäne',
  'mask.kind.serial': 'Seriennummer',
  'mask.kind.disk_serial': 'Plattenseriennummer',
  'mask.kind.user': 'Benutzer',
  'mask.kind.group': 'Gruppe',
  'mask.kind.share': 'Freigabe',
  'mask.kind.path': 'Name',

  'contact.device': 'Dieses Gerät',
  'contact.sn': 'Seriennummer',
  'contact.snPseudo': 'Seriennummer (dieses System)',
  'contact.model': 'Modell',
  'contact.version': 'Version',
  'contact.buildphase': 'Build-Phase',
  'contact.request': 'Ihre Anfrage',
  'contact.name': 'Ihr Name',
  'contact.email': 'E-Mail-Adresse',
  'contact.subject': 'Betreff',
  'contact.category': 'Kategorie',
  'contact.cat.hardware': 'Hardware',
  'contact.cat.storage': 'Speicher und Volumes',
  'contact.cat.network': 'Netzwerk',
  'contact.cat.software': 'System und Pakete',
  'contact.cat.other': 'Sonstiges',
  'contact.description': 'Beschreibung',
  'contact.attachments': 'Anhänge',
  'contact.attachLog': 'Protokolle des Geräts anhängen',
  'contact.pkg': 'Auch die Protokolle von',
  'contact.noPkg': 'keinem Paket',
  'contact.file': 'Datei',
  'contact.fileLimit': 'Höchstens {limit}.',
  'contact.account': 'Herstellerkonto (optional)',
  'contact.accountUser': 'Kontoname',
  'contact.accountPassword': 'Passwort',
  'contact.language': 'Sprache',
  'contact.accountHint': 'Wenn Sie ein Passwort angeben, wird das Konto geprüft, bevor die ' +
      'Anfrage gesendet wird.',
  'contact.send': 'Senden',
  'contact.sending': 'Wird gesendet…',
  'contact.uploading': 'Hochladen: {sent} von {total} gesendet.',
  'contact.fixErrors': 'Bitte korrigieren Sie die markierten Felder. Es wurde nichts gesendet.',
  'contact.background': 'Ihre Support-Anfrage „{subject}“ wird im Hintergrund gesendet. Das ' +
      'Ergebnis erscheint unter Benachrichtigungen.',
  'contact.sentWithMessage': '{done} Der Support-Server antwortete: {message}',
  'contact.noTid': 'Das Gerät hat keinen Zugriffsschlüssel erteilt.',

  'notes.title': 'Benachrichtigungen',
  'notes.empty': 'Noch keine Benachrichtigungen.',
  'notes.about': 'Anfrage „{subject}“',
  'notes.server': 'Support-Server: {message}',
  'notes.show': 'Anzeigen',
  'notes.dismiss': 'Ausblenden',
  'notes.dismissLabel': 'Die Benachrichtigung „{text}“ ausblenden',

  'size.bytes': '{n} Byte',
  'size.kb': '{n} kB',
  'size.mb': '{n} MB',
  'size.gb': '{n} GB',

  'support_center:title': 'Support-Center',
  'support_center:success_send_form': 'Ihre Support-Anfrage wurde gesendet.',
  'support_center:error_attach_too_big': 'Der Anhang ist zu groß für den Support-Server.',
  'support_center:error_system':
      'Die Support-Anfrage konnte wegen eines Systemfehlers nicht gesendet werden.',

  'error.100': 'Im Webserver ist ein interner Fehler aufgetreten. Bitte versuchen Sie es ' +
      'erneut.',
  'error.102': 'Das Gerät bietet diese Funktion nicht an.',
  'error.103': 'Das Gerät bietet diese Funktion nicht an.',
  'error.104': 'Das Gerät bietet diese Version der Funktion nicht an.',
  'error.105': 'Bitte melden Sie sich erneut an.',
  'error.106': 'Das dürfen Sie nicht.',
  'error.120': 'Das Gerät hat einen Wert der Anfrage nicht angenommen.',
  'error.130': 'Diese Funktion ist noch nicht verfügbar.',
  'error.4700': 'Der Vorgang ist fehlgeschlagen. Einzelheiten stehen im Systemprotokoll.',
  'error.4701': 'Das Herstellerkonto konnte nicht geprüft werden.',
  'error.4702': 'Der Kontodienst des Herstellers gab eine unlesbare Antwort, oder die ' +
      'Anfrage konnte nicht gestartet werden.',
  'error.4703': 'Das Herstellerkonto wurde nicht angenommen.',
  'error.114': 'Es wurde keine Sammelaufgabe genannt.',
  'error.117': 'Die Anfrage konnte nicht abgeschlossen werden.',
  'error.status.117': 'Der Stand der Sammlung konnte nicht gelesen werden.',
  'error.upload.117': 'Der Support-Server hat die Anfrage nicht angenommen oder war nicht ' +
      'erreichbar.',
  'error.unreachable': 'Das Gerät war nicht erreichbar.',
  'error.other': 'Das Gerät antwortete mit Fehler {code}.',

  'cause.no_space': 'Für das Paket ist nicht genug Platz frei: Es braucht {needed} auf ' +
      'einem von {bases}. Geben Sie auf einem Volume Platz frei (etwa durch Löschen alter ' +
      'Pakete unten) und versuchen Sie es erneut.',
  'cause.baseFree': '{path} ({free} frei)',
  'cause.work_area': 'Das Gerät konnte den Arbeitsordner {path} nicht anlegen. Prüfen Sie, ' +
      'ob das Volume beschreibbar und nicht voll ist, und versuchen Sie es erneut.',
  'cause.collector': 'Das Sammeln der Protokolle ist in {program}{package} gescheitert. ' +
      'Versuchen Sie es erneut; scheitert es wieder, senden Sie die Anfrage ohne die ' +
      'Protokolle dieses Pakets.',
  'cause.collectorPackage': ' (die Protokolle von {package})',
  'cause.performance': 'Die Leistungsdiagnose der Datenträger ist gescheitert. Sammeln Sie ' +
      'erneut ohne „Leistung“.',
  'cause.masking': 'Das Maskieren persönlicher Daten ist gescheitert: {detail}. Versuchen ' +
      'Sie es erneut, oder sammeln Sie ohne Maskieren, wenn Sie die Protokolle unverändert ' +
      'senden dürfen.',
  'cause.compress': 'Das Packen des Pakets in {path} ist bei {free} freiem Platz ' +
      'gescheitert; meist ist das Volume voll. Geben Sie Platz frei und versuchen Sie es ' +
      'erneut.',
  'cause.compressUnknown': 'Das Packen des Pakets ist gescheitert. Geben Sie auf den ' +
      'Volumes Platz frei und versuchen Sie es erneut.',
  'cause.not_configured.server': 'Auf diesem Gerät ist kein Support-Server eingerichtet. ' +
      'Bitten Sie den Administrator des Geräts, die Adresse des Kontodienstes einzutragen.',
  'cause.not_configured.form_key': 'Das Gerät ist nicht zum Signieren von Support-Anfragen ' +
      'eingerichtet (sein Formularschlüssel fehlt). Fragen Sie den Administrator des Geräts.',
  'cause.connection': 'Der Support-Server war nicht erreichbar ({detail}). Prüfen Sie die ' +
      'Netzwerkverbindung des Geräts und versuchen Sie es später erneut.',
  'cause.connectionTls': 'Der Support-Server war nicht sicher erreichbar: Der TLS-' +
      'Verbindungsaufbau oder sein Zertifikat ist gescheitert ({detail}). Prüfen Sie Uhrzeit ' +
      'und Zertifikate des Geräts und versuchen Sie es erneut.',
  'cause.server_refused': 'Der Support-Server hat die Anfrage abgelehnt (HTTP ' +
      '{status}{code}). Versuchen Sie es später erneut; lehnt er weiter ab, wenden Sie sich ' +
      'auf anderem Weg an den Hersteller.',
  'cause.serverCode': ', Code {code}',
  'cause.server_answer': 'Der Support-Server hat unverständlich geantwortet (HTTP ' +
      '{status}). Versuchen Sie es später erneut.',
  'cause.account': 'Das Herstellerkonto wurde nicht angenommen ({error}). Prüfen Sie ' +
      'Kontoname und Passwort, oder lassen Sie das Passwort leer, um ohne Prüfung zu senden.',
  'cause.internal': 'Das Gerät ist aus einem Grund gescheitert, den es nicht genannt hat. ' +
      'Das Systemprotokoll enthält die Einzelheiten.',
  'cause.nextStep': 'Was tun:',

  'check.title': 'Bevor Sie beginnen',
  'check.noRoom': 'Kein Volume hat die {needed}, die ein Paket braucht: {bases}. Das Sammeln ' +
      'scheitert, bis Sie Platz freigeben.',
  'check.server': 'Der Support-Server antwortet nicht ({why}). Das Senden scheitert ' +
      'wahrscheinlich; prüfen Sie die Netzwerkverbindung des Geräts.',
  'check.account': 'Der Kontodienst des Herstellers antwortet nicht ({why}), das Konto kann ' +
      'also nicht geprüft werden. Lassen Sie das Passwort leer, um ohne Prüfung zu senden.',
  'check.noAnswer': 'keine Antwort',
  'check.notConfigured': 'keine Adresse eingerichtet',
  'check.connection': 'Verbindung gescheitert: {detail}',
  'check.tls': 'sichere Verbindung gescheitert: {detail}',
  'check.serverStatus': 'Der Support-Server antwortet mit HTTP {status}.',
  'check.where': 'Pakete werden auf {path} abgelegt ({free} frei).',
  'check.goOn': 'Trotzdem fortfahren',
  'check.stop': 'Nicht beginnen',
  'check.collectTitle': 'Sammeln, obwohl es wahrscheinlich scheitert?',
  'check.sendTitle': 'Senden, obwohl es wahrscheinlich scheitert?',

  'dialog.includeTitle': 'Dateien senden, die sich nicht maskieren lassen?',
  'dialog.include': 'Unmaskiert beilegen',
  'dialog.dontInclude': 'Weglassen',
  'dialog.cancelTitle': 'Die laufende Sammlung beenden?',
  'dialog.stop': 'Sammeln beenden',
  'dialog.keep': 'Weiter sammeln',
  'dialog.deleteTitle': 'Dieses Paket löschen?',
  'dialog.delete': 'Paket löschen',
  'dialog.keepBundle': 'Behalten',
  'dialog.dropTitle': 'Ungespeicherte Änderungen verwerfen?',
  'dialog.drop': 'Änderungen verwerfen',
  'dialog.keepEdits': 'Weiter bearbeiten',
  'dialog.againTitle': 'Dieselbe Anfrage noch einmal senden?',
  'dialog.againText': 'Sie haben am {time} eine Anfrage mit dem Betreff „{subject}“ und ' +
      'derselben Beschreibung gesendet ({outcome}). Erneutes Senden erzeugt eine zweite ' +
      'Anfrage.',
  'dialog.sendAgain': 'Zweite Anfrage senden',
  'dialog.dontSend': 'Nicht senden',
  'dialog.renewTitle': 'Den Support-Kanal verlängern?',
  'dialog.renewText': 'Der Support-Kanal ist offen. Speichern übernimmt alle Einstellungen ' +
      'und verlängert damit auch den Kanal: Er bleibt dann bis {when} offen.',
  'dialog.renew': 'Speichern und Kanal verlängern',
  'dialog.dontSave': 'Nicht speichern',

  'requests.title': 'Von diesem Gerät gesendete Support-Anfragen',
  'requests.none': 'Von diesem Gerät wurden noch keine Support-Anfragen gesendet.',
  'requests.time': 'Gesendet',
  'requests.subject': 'Betreff',
  'requests.attached': 'Anhänge',
  'requests.outcome': 'Ergebnis',
  'requests.logs': 'Protokolle',
  'requests.nothing': 'keine',
  'requests.sending': 'wird gesendet …',
  'requests.sent': 'gesendet: {reference}',
  'requests.sentPlain': 'gesendet',
  'requests.failed': 'gescheitert: {cause}',
  'requests.again': 'Erneut senden',
  'requests.againLabel': 'Das Formular wieder mit „{subject}“ füllen',
  'requests.refilled': 'Das Formular enthält wieder die Anfrage „{subject}“. Wählen Sie die ' +
      'Datei erneut, falls sie eine hatte, und senden Sie.',
  'requests.noteSent': 'Support-Anfrage gesendet',
  'requests.noteFailed': 'Support-Anfrage nicht gesendet',
  'requests.noteSentText': '„{subject}“: {reference}',
  'requests.noteFailedText': '„{subject}“: {cause}',

  'contact.sentAs': 'Gesendet als {reference}. Das Formular ist leer für Ihre nächste ' +
      'Anfrage.',
  'contact.sentPlain': 'Ihre Anfrage „{subject}“ wurde gesendet. Das Formular ist leer für ' +
      'Ihre nächste Anfrage.',
  'contact.failed': 'Ihre Anfrage „{subject}“ wurde nicht gesendet. {cause}',
  'contact.draftKept': 'Ihr Entwurf bleibt in diesem Browser erhalten, bis Sie ihn senden.',
  'contact.cancelUpload': 'Hochladen abbrechen',
  'contact.uploadCancelled': 'Das Hochladen wurde abgebrochen; nichts wurde gesendet.',
  'contact.leaveCancels': 'Wenn Sie die Seite jetzt verlassen oder neu laden, bricht das ' +
      'Hochladen ab.',
  'contact.required': 'Mit * markierte Felder sind Pflichtfelder.',
  'notes.failed': 'Nicht gesendet',
};
