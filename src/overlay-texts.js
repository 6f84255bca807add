// The overlay's own short texts in the nine interface languages, and how one is chosen: the text of
// the language, else the English one; an unknown notice key or error message is shown as it came.
(function () {
  'use strict';

  const contextIndicatorTranslations = {
    ru: 'Редактирование',
    en: 'Edit',
    de: 'Bearbeiten',
    es: 'Editar',
    fr: 'Modifier',
    it: 'Modifica',
    zh: '编辑',
    pt: 'Editar',
    tr: 'Düzenle',
  };

  const processingTranslations = {
    ru: 'Обработка…',
    en: 'Processing…',
    de: 'Verarbeitung…',
    es: 'Procesando…',
    fr: 'Traitement…',
    it: 'Elaborazione…',
    zh: '处理中…',
    pt: 'Processamento…',
    tr: 'İşleniyor…',
  };

  // Shown for every "No network: …" message. The detail after the colon is the HTTP client's own
  // English and stays in the log: the overlay names the cause in the user's language only.
  const netTranslations = {
    ru: 'Нет подключения к сети',
    en: 'No network connection',
    de: 'Keine Netzwerkverbindung',
    es: 'Sin conexión de red',
    fr: 'Pas de connexion réseau',
    it: 'Nessuna connessione di rete',
    zh: '无网络连接',
    pt: 'Sem conexão de rede',
    tr: 'Ağ bağlantısı yok',
  };

  const noticeTranslations = {
    'loading-model': {
      ru: 'Загрузка модели…',
      en: 'Loading model…',
      de: 'Modell wird geladen…',
      es: 'Cargando modelo…',
      fr: 'Chargement du modèle…',
      it: 'Caricamento del modello…',
      zh: '正在加载模型…',
      pt: 'Carregando modelo…',
      tr: 'Model yükleniyor…',
    },
    'Cloud unavailable — used local model instead': {
      ru: 'Локальный режим (сбой сети)',
      en: 'Local fallback (network error)',
      de: 'Lokaler Modus (Netzwerkfehler)',
      es: 'Modo local (error de red)',
      fr: 'Mode local (erreur réseau)',
      it: 'Modalità locale (errore di rete)',
      zh: '本地模式（网络错误）',
      pt: 'Modo local (erro de rede)',
      tr: 'Yerel mod (ağ hatası)',
    },
    'focus-changed-copied': {
      ru: 'Скопировано (фокус изменен)',
      en: 'Copied (focus changed)',
      de: 'Kopiert (Fokus geändert)',
      es: 'Copiado (foco cambiado)',
      fr: 'Copié (focus modifié)',
      it: 'Copiato (focus modificato)',
      zh: '已复制（焦点已更改）',
      pt: 'Copiado (foco alterado)',
      tr: 'Kopyalandı (odak değişti)',
    },
    'elevated-paste-blocked': {
      ru: 'Система заблокировала вставку в активное окно. Текст сохранён в буфере обмена',
      en: 'The system blocked pasting into the active window. Text kept in the clipboard',
      de: 'Das System hat das Einfügen in das aktive Fenster blockiert. Text befindet sich in der Zwischenablage',
      es: 'El sistema bloqueó pegar en la ventana activa. Texto guardado en el portapapeles',
      fr: 'Le système a bloqué le collage dans la fenêtre active. Texte conservé dans le presse-papiers',
      it: "Il sistema ha bloccato l'incolla nella finestra attiva. Testo conservato negli appunti",
      zh: '系统阻止了向活动窗口粘贴。文本已保留在剪贴板中',
      pt: 'O sistema bloqueou a colagem na janela ativa. Texto mantido na área de transferência',
      tr: 'Sistem etkin pencereye yapıştırmayı engelledi. Metin panoda saklandı',
    },
    'final-copied-after-edit': {
      ru: 'Текст скопирован',
      en: 'Text copied',
      de: 'Text kopiert',
      es: 'Texto copiado',
      fr: 'Texte copié',
      it: 'Testo copiato',
      zh: '文本已复制',
      pt: 'Texto copiado',
      tr: 'Metin kopyalandı',
    },
  };

  // Keyed by the whole message. The English text is the key itself unless the key is too long for
  // the pill: every text fits its two lines of the status box without a word cut in two.
  const errorTranslations = {
    'Access forbidden (403): VPN/proxy IP is blocked. Turn off the VPN for Groq/OpenAI or switch server': {
      en: 'Access denied (403): VPN or proxy blocked',
      ru: 'Доступ запрещён (403): VPN/прокси',
      de: 'Zugriff verweigert (403): VPN/Proxy',
      es: 'Acceso denegado (403): VPN o proxy',
      fr: 'Accès refusé (403) : VPN ou proxy',
      it: 'Accesso negato (403): VPN o proxy',
      zh: '访问被拒绝 (403)：VPN/代理被封禁',
      pt: 'Acesso negado (403): VPN ou proxy',
      tr: 'Erişim engellendi (403): VPN/proxy',
    },
    'Microphone start error': {
      ru: 'Ошибка запуска микрофона',
      de: 'Fehler beim Starten des Mikrofons',
      es: 'Error al iniciar el micrófono',
      fr: 'Erreur de démarrage du microphone',
      it: 'Errore di avvio del microfono',
      zh: '无法启动麦克风',
      pt: 'Erro ao iniciar o microfone',
      tr: 'Mikrofon başlatılamadı',
    },
    'Recording stop error': {
      ru: 'Ошибка остановки записи',
      de: 'Fehler beim Stoppen der Aufnahme',
      es: 'Error al detener la grabación',
      fr: "Erreur d'arrêt de l'enregistrement",
      it: 'Errore di arresto della registrazione',
      zh: '无法停止录音',
      pt: 'Erro ao parar a gravação',
      tr: 'Kayıt durdurulamadı',
    },
    'Settings load error': {
      ru: 'Ошибка загрузки настроек',
      de: 'Fehler beim Laden der Einstellungen',
      es: 'Error al cargar los ajustes',
      fr: 'Erreur de chargement des paramètres',
      it: 'Errore di caricamento delle impostazioni',
      zh: '无法加载设置',
      pt: 'Erro ao carregar as configurações',
      tr: 'Ayarlar yüklenemedi',
    },
    'Clipboard error': {
      ru: 'Ошибка буфера обмена',
      de: 'Fehler der Zwischenablage',
      es: 'Error del portapapeles',
      fr: 'Erreur du presse-papiers',
      it: 'Errore degli appunti',
      zh: '剪贴板错误',
      pt: 'Erro da área de transferência',
      tr: 'Pano hatası',
    },
    'Gemini is unavailable in your region. Enable global VPN or choose Groq': {
      en: 'Gemini unavailable here: use VPN or Groq',
      ru: 'Gemini недоступен: VPN или Groq',
      de: 'Gemini hier gesperrt: VPN oder Groq',
      es: 'Gemini no disponible: VPN o Groq',
      fr: 'Gemini indisponible : VPN ou Groq',
      it: 'Gemini non disponibile: VPN o Groq',
      zh: 'Gemini 在您所在地区不可用：请用 VPN 或 Groq',
      pt: 'Gemini indisponível: VPN ou Groq',
      tr: 'Gemini kullanılamıyor: VPN veya Groq',
    },
    // Names the settings window and its Speech tab as the settings page calls them.
    'No API key. Add one in Settings → Speech': {
      ru: 'Нет API-ключа. Добавьте: Настройки → Речь',
      de: 'Kein API-Schlüssel. Einstellungen → Sprache',
      es: 'Sin clave API. Añádala en Ajustes → Voz',
      fr: 'Aucune clé API. Ajoutez-la : Paramètres → Parole',
      it: 'Nessuna chiave API: Impostazioni → Voce',
      zh: '没有 API 密钥。请在设置 → 语音中添加',
      pt: 'Sem chave API. Adicione em Configurações → Voz',
      tr: 'API anahtarı yok. Ayarlar → Konuşma',
    },
    // A spoken edit of selected text that failed: the transcript was not typed over the selection.
    'Could not edit the selected text': {
      ru: 'Не удалось изменить выделенный текст',
      de: 'Markierter Text konnte nicht bearbeitet werden',
      es: 'No se pudo editar el texto seleccionado',
      fr: 'Impossible de modifier le texte sélectionné',
      it: 'Impossibile modificare il testo selezionato',
      zh: '无法编辑所选文本',
      pt: 'Não foi possível editar o texto selecionado',
      tr: 'Seçili metin düzenlenemedi',
    },
    'Server refused the connection': {
      ru: 'Сервер отклонил подключение',
      de: 'Server hat die Verbindung abgelehnt',
      es: 'El servidor rechazó la conexión',
      fr: 'Le serveur a refusé la connexion',
      it: 'Il server ha rifiutato la connessione',
      zh: '服务器拒绝了连接',
      pt: 'O servidor recusou a conexão',
      tr: 'Sunucu bağlantıyı reddetti',
    },
    'Parakeet server program is missing': {
      ru: 'Нет программы сервера Parakeet',
      de: 'Parakeet-Serverprogramm fehlt',
      es: 'Falta el programa del servidor Parakeet',
      fr: 'Programme du serveur Parakeet absent',
      it: 'Manca il programma del server Parakeet',
      zh: '缺少 Parakeet 服务器程序',
      pt: 'Falta o programa do servidor Parakeet',
      tr: 'Parakeet sunucu programı eksik',
    },
    'Whisper program is missing': {
      ru: 'Нет программы Whisper',
      de: 'Whisper-Programm fehlt',
      es: 'Falta el programa Whisper',
      fr: 'Programme Whisper absent',
      it: 'Manca il programma Whisper',
      zh: '缺少 Whisper 程序',
      pt: 'Falta o programa Whisper',
      tr: 'Whisper programı eksik',
    },
    'Recording too long for local Parakeet': {
      ru: 'Запись слишком длинная для Parakeet',
      de: 'Aufnahme zu lang für lokales Parakeet',
      es: 'Grabación demasiado larga para Parakeet local',
      fr: 'Enregistrement trop long pour Parakeet local',
      it: 'Registrazione troppo lunga per Parakeet locale',
      zh: '录音过长，本地 Parakeet 无法处理',
      pt: 'Gravação longa demais para o Parakeet local',
      tr: 'Kayıt yerel Parakeet için çok uzun',
    },
    'Local engine did not answer in time': {
      ru: 'Локальный движок не ответил вовремя',
      de: 'Lokale Engine antwortet nicht rechtzeitig',
      es: 'El motor local no respondió a tiempo',
      fr: "Le moteur local n'a pas répondu à temps",
      it: 'Il motore locale non ha risposto in tempo',
      zh: '本地引擎未及时响应',
      pt: 'O motor local não respondeu a tempo',
      tr: 'Yerel motor zamanında yanıt vermedi',
    },
    'Server reply too large': {
      ru: 'Ответ сервера слишком большой',
      de: 'Antwort des Servers zu groß',
      es: 'Respuesta del servidor demasiado grande',
      fr: 'Réponse du serveur trop volumineuse',
      it: 'Risposta del server troppo grande',
      zh: '服务器响应过大',
      pt: 'Resposta do servidor grande demais',
      tr: 'Sunucu yanıtı çok büyük',
    },
    'Invalid API key in settings': {
      ru: 'Неверный API-ключ в настройках',
      de: 'Ungültiger API-Schlüssel in den Einstellungen',
      es: 'Clave API no válida en los ajustes',
      fr: 'Clé API non valide dans les paramètres',
      it: 'Chiave API non valida nelle impostazioni',
      zh: '设置中的 API 密钥无效',
      pt: 'Chave API inválida nas configurações',
      tr: 'Ayarlardaki API anahtarı geçersiz',
    },
    'Connection error via VPN/Proxy': {
      ru: 'Ошибка соединения через VPN/прокси',
      de: 'Verbindungsfehler über VPN/Proxy',
      es: 'Error de conexión a través de VPN/Proxy',
      fr: 'Erreur de connexion via VPN/Proxy',
      it: 'Errore di connessione tramite VPN/Proxy',
      zh: '通过 VPN/代理连接失败',
      pt: 'Erro de conexão via VPN/Proxy',
      tr: 'VPN/Proxy bağlantı hatası',
    },
    'Local model not downloaded': {
      ru: 'Локальная модель не скачана',
      de: 'Lokales Modell nicht heruntergeladen',
      es: 'Modelo local no descargado',
      fr: 'Modèle local non téléchargé',
      it: 'Modello locale non scaricato',
      zh: '本地模型未下载',
      pt: 'Modelo local não baixado',
      tr: 'Yerel model indirilmedi',
    },
    'Local Whisper client failure': {
      ru: 'Сбой локального Whisper-клиента',
      de: 'Fehler des lokalen Whisper-Clients',
      es: 'Fallo del cliente Whisper local',
      fr: 'Échec du client Whisper local',
      it: 'Errore del client Whisper locale',
      zh: '本地 Whisper 客户端崩溃',
      pt: 'Falha no cliente Whisper local',
      tr: 'Yerel Whisper istemci hatası',
    },
    'Local Parakeet client failure': {
      ru: 'Сбой локального Parakeet-клиента',
      de: 'Fehler des lokalen Parakeet-Clients',
      es: 'Fallo del cliente Parakeet local',
      fr: 'Échec du client Parakeet local',
      it: 'Errore del client Parakeet locale',
      zh: '本地 Parakeet 客户端崩溃',
      pt: 'Falha no cliente Parakeet local',
      tr: 'Yerel Parakeet istemci hatası',
    },
    'API rate limit reached': {
      ru: 'Лимит запросов API исчерпан',
      de: 'API-Anfragenlimit erreicht',
      es: 'Límite de solicitudes API agotado',
      fr: 'Limite de requêtes API atteinte',
      it: 'Limite di richieste API raggiunto',
      zh: '已达到 API 请求频率限制',
      pt: 'Limite de solicitações da API atingido',
      tr: 'API istek limiti tükendi',
    },
    'API key balance exhausted': {
      ru: 'Баланс API ключа исчерпан',
      de: 'Guthaben des API-Schlüssels aufgebraucht',
      es: 'Saldo de la clave API agotado',
      fr: 'Solde de la clé API épuisé',
      it: 'Credito della chiave API esaurito',
      zh: 'API 密钥余额不足',
      pt: 'Saldo da chave API esgotado',
      tr: 'API anahtar bakiyesi tükendi',
    },
  };

  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  // The text of the language, else the English one.
  function pick(table, language) {
    return own(table, language) ? table[language] : table.en;
  }

  function notice(key, language) {
    return own(noticeTranslations, key) ? pick(noticeTranslations[key], language) : key;
  }

  const NO_NETWORK = 'No network:';

  // "Server error (HTTP {code})": a service's error answer Kelo has no own text for, by its status.
  const SERVER_ERROR = /^Server error \(HTTP (\d{3})\)$/;
  const serverErrorTranslations = {
    ru: 'Ошибка сервера (HTTP {code})',
    en: 'Server error (HTTP {code})',
    de: 'Serverfehler (HTTP {code})',
    es: 'Error del servidor (HTTP {code})',
    fr: 'Erreur du serveur (HTTP {code})',
    it: 'Errore del server (HTTP {code})',
    zh: '服务器错误 (HTTP {code})',
    pt: 'Erro do servidor (HTTP {code})',
    tr: 'Sunucu hatası (HTTP {code})',
  };

  // "The service did not answer within {seconds} s": the cloud service took the request and
  // never answered within the session's limit (a failure to reach it is "No network:").
  const NO_ANSWER = /^The service did not answer within (\d+) s$/;
  const noAnswerTranslations = {
    ru: 'Сервис не ответил за {seconds} с',
    en: 'The service did not answer within {seconds} s',
    de: 'Der Dienst hat in {seconds} s nicht geantwortet',
    es: 'El servicio no respondió en {seconds} s',
    fr: "Le service n'a pas répondu en {seconds} s",
    it: 'Il servizio non ha risposto entro {seconds} s',
    zh: '服务在 {seconds} 秒内未响应',
    pt: 'O serviço não respondeu em {seconds} s',
    tr: 'Hizmet {seconds} sn içinde yanıt vermedi',
  };

  // `translateError`: the table's text for the exact message; for a "No network:" message the
  // language's no-network text alone; a server error by its status and the service's silence by
  // its limit, in the language's words; any other message (a provider's own words, say)
  // unchanged.
  function translateError(message, language) {
    if (own(errorTranslations, message)) {
      const texts = errorTranslations[message];
      if (own(texts, language)) return texts[language];
      return own(texts, 'en') ? texts.en : message;
    }
    if (message.startsWith(NO_NETWORK)) return pick(netTranslations, language);
    const status = SERVER_ERROR.exec(message);
    if (status) return pick(serverErrorTranslations, language).replace('{code}', status[1]);
    const silent = NO_ANSWER.exec(message);
    if (silent) return pick(noAnswerTranslations, language).replace('{seconds}', silent[1]);
    return message;
  }

  Object.defineProperty(window, 'keloOverlayTexts', {
    value: Object.freeze({
      contextIndicatorTranslations,
      processingTranslations,
      netTranslations,
      serverErrorTranslations,
      noAnswerTranslations,
      noticeTranslations,
      errorTranslations,
      pick,
      notice,
      translateError,
    }),
    writable: false,
    configurable: false,
  });
})();
