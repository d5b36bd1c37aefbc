// Named constants for the language-file text ids the code uses, one section
// per area. The texts themselves are in lang/english.txt, which is packed into
// the english.lng beside the programs; a test checks that every constant here
// has its text there.
//
// A TXT_ constant names a message of the block "MessageStrings", unless a
// line "// block: <name>" stands just above its enum; then all constants of
// that enum are texts of the block <name>. A LANG_BLOCK_ constant names a
// block that the code selects by name.
#pragma once

// Ownership file (engine/FileSecurity): records left out, block MessageStrings.
enum : int {
    TXT_SEC_OWNER_UNKNOWN = 3462,
};

// Restore: set-user-ID and set-group-ID bits, given only with the owner.
enum : int {
    TXT_RESTORE_SPECIAL_BITS_DROPPED = 4600,  // log: %s restored without them, its owner not given
    TXT_RESTORE_SPECIAL_BITS_FAILED = 4601,   // log: %s: they could not be set (the reason follows)
};

// Backup sets and configuration (backupset/): blocks the code selects by name.
constexpr char LANG_BLOCK_DEFAULT[] = "DEFAULT";
constexpr char LANG_BLOCK_MESSAGES[] = "MessageStrings";
constexpr char LANG_BLOCK_ABOUT[] = "AboutDlg";

// Backup sets and configuration (backupset/): messages.
enum : int {
    TXT_SET_NAME_TAKEN = 50,             // a new set's name is stored already
    TXT_SET_NOT_SAVED = 51,              // the set could not be saved
    TXT_SET_STORE_SAVE_FAILED = 393,     // logged when a run cannot save its set
    TXT_STATUS_WRITING_ARCHIVE = 703,
    TXT_STATUS_WAITING_ARCHIVE_FILE = 708,
    TXT_SET_BUSY = 1345,
    TXT_FTP_SERVER_TITLE = 1455,         // replaced by the branding's FTP server title
    TXT_BAD_ARCHIVE_PATH = 1469,
    TXT_STATUS_MAKING_CATALOG = 2134,
    TXT_SENDING_FAILED = 2451,
    TXT_DRIVE_LETTER_PATH = 2540,
    TXT_BACKUP_SERVICE_TITLE = 2550,
    TXT_FOLDER_NOT_CONFIGURED = 2575,
    TXT_FTP_NOT_CONFIGURED = 2775,
    TXT_TAPE_NOT_CONFIGURED = 2901,
    TXT_STATUS_UPDATING_CATALOGS = 2902,
    TXT_FTP_FULL_BACKUP_QUESTION = 2921,
};

// Backup sets and configuration (backupset/): the version text.
// block: AboutDlg
enum : int {
    TXT_ABOUT_VERSION = 1198,
};

// Backup driver, file selection and archive run (engine/BackupDriver,
// engine/FileSelection, engine/ArchiveRun): messages, status texts and the
// result texts of a backup run. Error numbers 351, 352 and 363 are what the
// archive run returns.
enum : int {
    TXT_BACKUP_RESULT_STOPPED = 357,
    TXT_BACKUP_ARCHIVE_CLOSE_FAILED = 351,
    TXT_BACKUP_NO_MEMORY = 352,
    TXT_BACKUP_ARCHIVE_FAILED = 363,
    TXT_BACKUP_OWNER_NOT_RECORDED = 364,
    TXT_BACKUP_FILE_LIST_FAILED = 390,
    TXT_BACKUP_ARCHIVE_RUN_FAILED = 392,
    TXT_BACKUP_ARCHIVE_TEST_FAILED = 415,
    TXT_BACKUP_LINK_TARGET_MISSING = 416,
    TXT_BACKUP_STATUS_SELECTING = 700,
    TXT_BACKUP_STATUS_FINDING_DELETED = 701,
    TXT_BACKUP_STATUS_BEFORE_COMMANDS = 702,
    TXT_BACKUP_STATUS_AFTER_COMMANDS = 704,
    TXT_BACKUP_STATUS_TESTING_ARCHIVE = 1289,
    TXT_BACKUP_DELTA_STORED = 1358,
    TXT_BACKUP_DELTA_FAILED = 1359,
    TXT_BACKUP_STATUS_REMOVING_DOUBLES = 2073,
    TXT_BACKUP_STATUS_CHECKING_SKIPPED = 2135,
    TXT_BACKUP_STATUS_COPYING_PREVIOUS = 2538,
    TXT_BACKUP_STATUS_MAKING_DELTA = 2554,
    TXT_BACKUP_RESULT_SUCCESS = 2906,
    TXT_BACKUP_RESULT_ERRORS = 2907,
    TXT_BACKUP_RESULT_WARNINGS = 2908,
    TXT_BACKUP_STATUS_LOADING_CATALOGS = 2962,
    TXT_BACKUP_CATALOG_UPDATE_FAILED = 2970,
    TXT_BACKUP_STATUS_RESOLVING_LINKS = 2972,
    TXT_BACKUP_STORAGE_FAILED = 2980,
    TXT_BACKUP_NO_STORAGE_LIMIT = 3137,
    TXT_BACKUP_FILE_READ_FAILED = 3217,
    TXT_BACKUP_TITLE_INCREMENTAL = 3287,
    TXT_BACKUP_TITLE_FULL = 3288,
    TXT_BACKUP_DELTA_UNCHANGED = 3350,
};

// Set log, set folders and the local storages (engine/SetLog,
// backupset/SetFolders, engine/storage/): messages.
enum : int {
    TXT_STORAGE_NETWORK_FAILED = 118,     // the network layer could not be started
    TXT_MIRROR_LIST_FAILED = 604,         // the mirror list file could not be written
    TXT_LOG_STAT_TIME = 1100,             // "%d:%02d:%02d" hours, minutes, seconds
    TXT_LOG_STAT_FILES = 1101,            // "%d" file count
    TXT_LOG_STAT_BYTES = 1102,            // "%d" byte total (used as "%s" with a number text)
    TXT_STORAGE_OPEN_FAILED = 1286,
    TXT_STORAGE_STORING_FILE = 1853,
    TXT_STORAGE_STORE_FAILED_HINT = 2130,
    TXT_STORAGE_STORE_FAILED = 2798,      // "%s" local path, "%s" storage name
    TXT_STORAGE_WAIT_LOCK = 3095,
    TXT_LOG_STAT_SENT = 3149,             // "%s" sent byte total as a number text
    TXT_LOG_STAT_SAVING = 3150,
    TXT_LOG_STAT_SPEED = 3151,
    TXT_STORAGE_CHECKING_FOLDER = 3153,
    TXT_DISC_PREPARING = 3325,
    TXT_DISC_README = 3329,
    TXT_DISC_NOT_WRITABLE = 3332,         // several lines
    TXT_DISC_CLOSE_FAILED = 3372,
    TXT_STORAGE_FILES_MISSING = 3373,
    TXT_STORAGE_CHECKING_WRITTEN = 3374,
};

// Sending archives, file parts, version history, reports after a run and the
// repair information (engine/SendQueue, FileParts, VersionHistory, Reports,
// DataFilesCopy): messages.
enum : int {
    TXT_IMPORT_NO_DEFINITION = 48,       // the archive has no readable "vxinfo.dsc"
    TXT_IMPORT_NO_SET = 49,              // no set could be read from the definition
    TXT_PARTS_NO_BUFFER = 352,           // no copy buffer
    TXT_REPAIR_DAMAGED_ENTRY = 352,      // a repair pack entry is truncated or malformed
    TXT_SEND_NO_PROVIDER = 374,
    TXT_SEND_ENCRYPT_FAILED = 375,       // logged as "%s: %s <-- %s" (text, target, source)
    TXT_REPORT_COMMAND_FAILED = 395,     // "%s" command, "%s" the system's reason
    TXT_PARTS_SIZE_UNKNOWN = 603,
    TXT_PARTS_PART_NOT_WRITTEN = 604,    // shares its text with the mirror list
    TXT_PARTS_SCRIPT_NOT_WRITTEN = 605,
    TXT_SEND_ENCRYPTING = 1852,
    TXT_PARTS_BAD_PART_SIZE = 1902,
    TXT_SEND_WAITING = 2447,
    TXT_REPAIR_NOT_SAVED = 2743,
    TXT_REPAIR_NOT_A_PACK = 2755,
    TXT_SEND_SENT_FILE = 2882,           // "%s" file name; " ( %s )" with the size is appended
    TXT_REPAIR_SAVING = 3122,
    TXT_REPAIR_COPY_FAILED = 3123,       // "%s" target path
    TXT_VH_NO_VERSIONS = 3356,
};

// Restore (engine/Restore*): status texts, questions and log lines.
enum : int {
    TXT_RESTORE_FETCHING = 132,            // status: fetching an archive file (%s)
    TXT_RESTORE_DAMAGED = 351,             // archive cannot be opened, or its data is damaged
    TXT_RESTORE_NO_MEMORY = 352,
    TXT_RESTORE_WRITE_FAILED = 362,
    TXT_RESTORE_CANNOT_CREATE = 363,
    TXT_RESTORE_DECRYPT_NO_MESSAGE = 374,
    TXT_RESTORE_TEST_FAILED = 415,         // log: archive test failed (%d)
    TXT_RESTORE_APPLYING_DELTAS = 709,
    TXT_RESTORE_OWNER_WARNINGS = 1111,
    TXT_RESTORE_UNPACKING = 1280,
    TXT_RESTORE_TESTING_ARCHIVE = 1289,
    TXT_RESTORE_DELTA_FAILED = 1350,       // log: delta of %s not applied
    TXT_RESTORE_JOIN_FAILED = 1360,        // log: archive %s not joined or decrypted
    TXT_RESTORE_OWNERS = 2001,
    TXT_RESTORE_DECRYPTING = 2079,
    TXT_RESTORE_JOINING = 2080,
    TXT_RESTORE_DELETE_QUESTION = 2107,
    TXT_RESTORE_LOG_TITLE = 2461,
    TXT_RESTORE_DECRYPT_FAILED = 2493,     // log: %s not decrypted
    TXT_RESTORE_COPY_FAILED = 2600,        // log: %s not copied from the storage
    TXT_RESTORE_FILE_FAILED = 2800,        // log: %s not restored
    TXT_RESTORE_STORAGE_FAILED = 2980,
    TXT_RESTORE_READING_TAPE = 3084,
    TXT_RESTORE_OWNER_ERROR = 3265,        // "%d %s": errno and its text
    TXT_RESTORE_PIECE_FAILED = 3330,       // log: continuation piece %s not appended
    TXT_RESTORE_NAME_REFUSED = 3480,       // log: entry %s refused (leaves the target)
    TXT_RESTORE_LINK_REFUSED = 3481,       // log: hard link %s refused (target outside)
    TXT_RESTORE_ARCHIVE_SKIPPED = 3482,    // second line after 1360
    TXT_RESTORE_FILE_INCOMPLETE = 3483,    // second line after 3330
    TXT_RESTORE_NO_WORK_FOLDER = 3484,
    TXT_RESTORE_TARGET_NOT_MADE = 3485,    // message: the target cannot be made
    TXT_RESTORE_DATA_DAMAGED = 3486,       // message: the entry's data is damaged
    TXT_RESTORE_ARCHIVES_MISSING = 3487,   // log: archives not found, their files not restored
    TXT_RESTORE_FETCHING_PIECE = 27223,    // status: fetching piece %s
};

// Console program: command line, program manager commands, set files
// (console/CommandLine, ProgrammManager, SettingsFiles): messages.
enum : int {
    TXT_CONSOLE_NO_SET_SELECTED = 2003,
    TXT_CONSOLE_BAD_SET_NAME = 2494,
    TXT_CONSOLE_SETS_RUNNING = 28016,
};

// Console program: text console, engine events and the log viewer
// (console/TextConsole, EngineEvents, LogViewer): blocks the code selects by
// name. The entries of "LogBlockNames" are named after the log line types
// ("ERROR", "WARNING", ..., "UNKNOWN" for any other).
constexpr char LANG_BLOCK_LOG_NAMES[] = "LogBlockNames";
constexpr char LANG_BLOCK_OVERWRITE_DLG[] = "AskOverWriteDlg";
constexpr char LANG_BLOCK_SEND_FAILED_DLG[] = "SendFailedBackupDlg";

// Console program: text console, engine events and the log viewer: messages.
enum : int {
    TXT_RESTORE_TARGET_EXISTS = 937,       // menu title: %s exists
    TXT_CATALOG_FETCHING_FILE = 2472,      // status: fetching catalog file %s
    TXT_RESTORE_COPY_FAILED_RETRY = 2584,  // question: copying archives failed, try again?
    TXT_LOG_NOTHING_TO_REPORT = 2909,      // log view of a clean run without lines
};

// Console program: the menu items when a restored file exists.
// block: AskOverWriteDlg
enum : int {
    TXT_OVERWRITE_DLG_WRITE = 1314,
    TXT_OVERWRITE_DLG_WRITE_ALL = 1315,
    TXT_OVERWRITE_DLG_SKIP = 1316,
    TXT_OVERWRITE_DLG_SKIP_ALL = 1317,
    TXT_OVERWRITE_DLG_RENAME_ALL = 447,
    TXT_OVERWRITE_DLG_RENAME = 449,
};

// Console program: the menu items when archives of an earlier run wait to
// be sent.
// block: SendFailedBackupDlg
enum : int {
    TXT_FAILED_DLG_SEND_ONLY = 421,
    TXT_FAILED_DLG_SEND_AND_BACKUP = 438,
    TXT_FAILED_DLG_KEEP = 441,
    TXT_FAILED_DLG_DROP = 439,
};

// block: MessageStrings
enum : int {
    TXT_QUEUED_ARCHIVES_FOUND = 4129,  // title of the list above: archives of an unfinished run wait
};

// File selection (engine/FileSelection): names that the catalog format
// cannot list.
enum : int {
    TXT_BACKUP_NAME_HAS_LINE_BREAK = 3900,  // %s: the name, line breaks shown as '?'
};

// Graphical program: main window, console windows and progress dialog.
enum : int {
    TXT_GUI_FILE_LIST_TITLE = 6,
    TXT_GUI_RESTORE = 17,               // button
    TXT_GUI_DELETE_SET_QUESTION = 45,
    TXT_GUI_EXIT = 107,                 // button
    TXT_GUI_DELETE = 321,               // button
    TXT_GUI_FILE_COUNT = 340,           // %u: number of files
    TXT_GUI_TOTAL_SIZE = 341,           // %s: byte total with thousands separators
    TXT_GUI_CANCEL_JOB_QUESTION = 473,
    TXT_GUI_SET_COLUMN = 1000,          // column title of the set list
    TXT_GUI_FILE_COLUMN = 1290,
    TXT_GUI_SIZE_COLUMN = 1291,
    TXT_GUI_REFRESH = 1335,             // button
    TXT_GUI_LOG = 2215,                 // button
    TXT_GUI_BACKUP = 2436,              // button
    TXT_GUI_SHOW_LOG_MENU = 2535,       // menu item, looked up by its key text
    TXT_GUI_REMOVE_LOG_MENU = 3127,     // menu item, looked up by its key text
};
// block: MainMenu (keys "1", "1_0", "1_2", "1_3", "1_5", "1_6", "1_7", "1_12")
constexpr char LANG_BLOCK_MAIN_MENU[] = "MainMenu";
// Tape storages (transfer/storages/): status texts of the tape actions.
enum : int {
    TXT_TAPE_LOADING = 133,
    TXT_TAPE_REWINDING = 135,
    TXT_TAPE_MOVING_TO_END = 136,
    TXT_TAPE_ERASING = 137,
    TXT_TAPE_RETENSIONING = 3080,
    TXT_TAPE_FORMATTING = 3081,
    TXT_TAPE_UNNAMED_FILE = 3082,
};
// Graphical program: the restore dialog.
enum : int {
    TXT_GUI_RESTORE_SELECT_FIRST = 511,    // "Find..." without a selected node
    TXT_GUI_RESTORE_NOT_FOUND = 512,
    TXT_GUI_RESTORE_NOTHING_CHOSEN = 2103,
    TXT_GUI_RESTORE_NO_TARGET = 11010,
};
// Graphical program: the settings dialog.
enum : int {
    TXT_GUI_USER_NAME = 1155,
    TXT_GUI_PASSWORD = 1156,
    TXT_GUI_PROXY_TYPE_FIRST = 1170,      // 1170 .. 1177: the eight proxy types by number
    TXT_GUI_LOG_ONLY_ON_ERRORS = 2227,
    TXT_GUI_LOG_FILE_LIST = 2905,
};
// block: ConnectionSettings (keys "1617", "1618", "1621", "1622", "2220")
constexpr char LANG_BLOCK_CONNECTION_SETTINGS[] = "ConnectionSettings";
// Restores that account for every file and refuse hostile names
// (engine/Restore*, CatalogReader, console/ProgrammManager).
enum : int {
    TXT_RESTORE_NAME_TOO_LONG = 3941,        // log: entry %s refused (path too long or too deep)
    TXT_RESTORE_ENTRY_NOT_REACHED = 3942,    // log: file %s not restored, no entry of it read from archive %s
    TXT_RESTORE_CATALOG_NAME_REFUSED = 3943, // message: a catalog names %s, too long or too deep
    TXT_RESTORE_FOLDER_NOT_FOUND = 3944,     // message: the folder %s is not among the backed-up files
    TXT_RESTORE_ARCHIVE_UNREADABLE = 3945,   // log: archive %s damaged (an entry record cannot be read)
    TXT_RESTORE_DECRYPT_WRONG_KEY = 3946,    // log: archive %s not decrypted (wrong key or passphrase)
    TXT_RESTORE_ENTRY_SKIPPED = 3947,        // log: an entry of archive %s passed over, its name (begins %s) unreadable
    TXT_RESTORE_FILE_PIECES_MISSING = 3948,  // log: file %s not restored, pieces in other volumes missing
};
// Mail storages (SMTP and the system mail program).
enum : int {
    TXT_MAIL_SERVER_REPLY = 377,            // %d: reply code, %s: reply line
    TXT_MAIL_SENDING = 1854,                // status while a mail is sent
    TXT_MAIL_TARGET = 2797,                 // %s: the address(es)
    TXT_MAIL_POP_CONNECT_FAILED = 2854,     // %d: socket error number
    TXT_MAIL_POP_USER_REFUSED = 2856,       // %d: socket error number
    TXT_MAIL_POP_PASSWORD_REFUSED = 2857,   // %d: socket error number
    TXT_MAIL_SMTP_CONNECT_FAILED = 2859,    // %d: socket error number
    TXT_MAIL_ATTACHMENT_SEND_FAILED = 2861, // %d: socket error number
    TXT_MAIL_ATTACHMENT_OPEN_FAILED = 2878, // %d: socket error number
};
// Runs that report what they could not back up, user commands that fail,
// storage names that another set or user holds (engine/FileSelection,
// engine/Reports, engine/storage/StorageDisk, engine/BackupDriver).
enum : int {
    TXT_STORAGE_NAME_TAKEN = 3980,          // %s: the file name, %s: the storage folder
    TXT_STORAGE_NAME_TAKEN_OTHER_SET = 4045, // %s: the file name, %s: the storage folder (its catalog: another set identity)
    TXT_STORAGE_NAME_TAKEN_OWN_RUN = 4046,   // %s: the file name, %s: the storage folder (its catalog: this set's run)
    TXT_RESTORE_ARCHIVE_IN_FOLDERS = 4047,   // log: %s: an archive stored under one name in several folders, none told apart
    TXT_BACKUP_INCLUDE_NOT_FOUND = 3981,    // %s: the included path
    TXT_BACKUP_NO_INCLUDE = 3982,           // the set names nothing to back up
    TXT_BACKUP_FOLDER_UNREADABLE = 3983,    // %s: the folder, %s: the system's reason
    TXT_BACKUP_FILE_UNREADABLE = 3984,      // %s: the file, %s: the system's reason
    TXT_BACKUP_SPECIAL_FILE = 3985,         // %s: a pipe, socket or device
    TXT_BACKUP_INCLUDE_REFUSED = 3986,      // %s: an included path that is not absolute or holds control characters
    TXT_STORAGE_FOLDER_MISSING = 3987,      // %s: the storage folder
    TXT_REPORT_COMMAND_EXIT_STATUS = 3988,  // %s: the command, %d: its exit status
    TXT_REPORT_COMMAND_SIGNAL = 3989,       // %s: the command, %d: the signal that ended it
    TXT_REPORT_COMMAND_NOT_RUN = 4321,      // %s: a command after a failed one of its list
};
// FTP storages and the maintenance of the files on an FTP server.
enum : int {
    TXT_FTP_MOVE_FAILED = 134,              // log: %s not moved to %s
    TXT_FTP_CONNECTING = 2471,              // status before each attempt to connect
    TXT_FTP_LOGON_FAILED = 2799,            // connection or logon failed
    TXT_FTP_FOLDER_FAILED = 2810,           // remote folder cannot be entered or created
    TXT_FTP_MOVING_TO_DATED = 2922,         // status while files move into the dated folder
    TXT_FTP_REMOVE_TITLE = 3336,            // log title of a removal
    TXT_FTP_DOWNLOAD_TITLE = 3337,          // log title of a download
    TXT_FTP_REMOVE_FAILED = 3339,           // log: a removal failed
    TXT_FTP_REMOVING_FILE = 3340,           // status: removing %s
    TXT_FTP_ATTEMPT_FAILED = 3353,          // status after a failed attempt to connect
    TXT_FTP_WRITTEN_CHECK_FAILED = 3378,    // log: written files not found on the server
    TXT_STORAGE_WRITTEN_NOT_CHECKED = 4470, // log: the written files could not be checked (the cause follows)
    TXT_FTP_NO_PART_NAMES = 4471,           // log: the server renames nothing; uploads go to their names directly
    TXT_FTP_LOGON_REFUSED = 4190,           // the server refused the logon (a 5xx reply); not tried again
    TXT_FTP_WHAT_FAILED = 4191,             // %s: the failed step and the server's reply or the time-out
    TXT_FTP_SERVER_STALLED = 4192,          // %d: time-outs so far; no more transfers this run
    TXT_FTP_REPLY_TOO_LONG = 4193,          // a reply beyond the bounds (endless or flooding)
    TXT_FTP_LISTING_FAILED = 4194,          // log: %s: the folder whose listing failed
    TXT_FTP_TLS_REFUSED = 4199,             // the server refused TLS (AUTH TLS, PROT); not tried again
    TXT_FTP_LISTING_REFUSED = 4670,         // log: %s: the folder the server will not or cannot list; what goes unchecked
    TXT_FTP_RUN_NAME_TAKEN = 4672,          // %s: a file not stored, %s: its run, of which the server holds another run's file
    TXT_SETFILE_EXPECT_FTP_HOST = 4195,     // what FTP_ADDRESS must be (with 4054)
};
// Graphical program: the backup-set editor.
enum : int {
    TXT_GUI_NOT_RECURSIVE = 870,          // column 0 of an include row without subfolders
    TXT_GUI_RECURSIVE = 871,              // column 0 of an include row with subfolders
    TXT_GUI_SHOW_SET_FILES = 1470,        // button: save, then list every file of the set
    TXT_GUI_ADD_COMMAND = 2226,           // button
    TXT_GUI_COMMAND_KIND_FIRST = 2760,    // 2760 .. 2764: startup, before/after backup, before/after file
    TXT_GUI_COMMAND_KIND_COLUMN = 2911,
    TXT_GUI_COMMAND_LINE_COLUMN = 2912,
    TXT_GUI_CHOOSE_COMMAND_KIND = 2914,   // title of the list of command kinds
    TXT_GUI_STORAGE_PAGE = 25007,         // tab
    TXT_GUI_COMMANDS_PAGE = 27023,        // tab
};

// Backups that a run did not finish (backupset/RunJournal, engine/Restore*,
// console/ProgrammManager).
enum : int {
    TXT_RESTORE_FILE_CUT_SHORT = 3971,   // message: file %s not restored, its run stored only pieces of it
    TXT_RESTORE_RUN_UNFINISHED = 3972,   // message: the chosen point in time is of a run that did not finish
};

// Restores that match nothing (engine/RestoreDriver).
enum : int {
    TXT_RESTORE_NOTHING_MATCHED = 4000,   // message: no backed-up file of the chosen folders exists at the chosen point
};

// Runs killed in a crash loop, include roots that hold nothing to walk, set
// file checks (engine/storage/StorageDisk, engine/FileSelection, console/).
enum : int {
    TXT_STORAGE_UNFINISHED_PIECE_REPLACED = 4050,  // %s: the file name on the storage
    TXT_BACKUP_NO_INCLUDE_EXISTS = 4051,           // no included path exists: nothing was backed up
    TXT_BACKUP_INCLUDE_IS_LINK = 4052,             // %s: the included path, a link to a folder
    TXT_SETFILE_UNKNOWN_KEY = 4053,                // %s: a key of a ".bs" file that nothing reads
    TXT_SETFILE_BAD_VALUE = 4054,                  // %s: the key, %s: its value, %s: what it must be (4055..4059)
    TXT_SETFILE_EXPECT_STORAGE_TYPE = 4055,
    TXT_SETFILE_EXPECT_FLAG = 4056,
    TXT_SETFILE_EXPECT_PORT = 4057,
    TXT_SETFILE_EXPECT_COUNT = 4058,
    TXT_SETFILE_EXPECT_WEEKDAYS = 4059,
    TXT_SETFILE_WARNING = 4060,                    // %s: a warning of the set file check
    TXT_FTP_MIRROR_LINK_NOT_MADE = 4061,           // %s: a symbolic link the FTP server did not make
    TXT_SETFILE_READ_AS = 4062,                    // %s: a value found not valid (4054), %s: what the reader takes
};

// Graphical program: questions before destroying data, refusals while a job
// runs, the set editor's save check, page and column titles.
enum : int {
    TXT_GUI_SETTINGS_LOG_PAGE = 4120,     // tab of the settings: mail reports and the log
    TXT_GUI_EXIT_WHILE_RUNNING = 4121,    // Exit while a backup or restore runs
    TXT_GUI_DELETE_SET_WARNING = 4122,    // %s: set name
    TXT_GUI_ERASE_TAPE_WARNING = 4123,    // %s: tape unit, %s: new label
    TXT_GUI_BLANK_DISC_WARNING = 4124,    // %s: recorder
    TXT_GUI_STORAGE_ERRORS_COLUMN = 4125, // column of the errors of a write to the storage
    TXT_GUI_SET_NOT_READY = 4126,         // %s: what is missing, one line each
    TXT_LOG_RUN_CANCELLED_STAT = 4127,    // log: the run was cancelled (instead of a compression figure)
    TXT_GUI_REMOVE_LOG_WARNING = 4128,    // %s: set name
};

// External programs that do not end, discs that cannot be read, files that
// cannot be written (foundation/Process, engine/Reports, crypto/GnuPG,
// devices/cdrecord, console).
enum : int {
    TXT_PROGRAM_TIMED_OUT = 4170,  // %s: the program or command, %u: its time-out in seconds
    TXT_DISC_UNREADABLE = 4171,    // %s: the recorder, %s: why (the failed step and the drive's answer)
    TXT_DISC_BLANK = 4322,         // "-fd": %s: the recorder, whose disc is blank
    TXT_DISC_NO_ARCHIVES = 4323,   // "-fd": %s: the recorder, whose disc holds no backup archive
};

// Settings and set files that are not read, and commands that found nothing
// to show (console/).
enum : int {
    TXT_SETFILE_NOT_READ = 4310,        // %s: the set file, %s: why
    TXT_SETTINGS_FILE_NOT_READ = 4311,  // %s: "ui.conf", %s: why
    TXT_SETFILE_NAME_UNUSABLE = 4312,   // %s: the set file, %s: the set name its file name gives
    TXT_CONSOLE_NO_RECORDER = 4313,     // "-fd", "-ed": no CD/DVD recorder on the bus
    TXT_CONSOLE_NO_RECORDER_CHOSEN = 4314,
    TXT_CONSOLE_NO_UNITS = 4315,        // "-scanbus": no recorder and no tape unit
    TXT_CONSOLE_NO_KEYS = 4316,         // "-lk": no encryption key
    TXT_CONSOLE_NO_LOG_FILE = 4317,     // "-el": %s: the log file that is not there
    TXT_CONSOLE_LOG_NOT_REMOVED = 4318, // "-el": %s: the log file, %s: the system's reason
    TXT_CONSOLE_INCLUDE_MISSING = 4319, // "-fi", "-ff": %s: an include path that does not exist
    TXT_CONSOLE_NO_FILES_SELECTED = 4320,
};

// Failures named with their cause: the set file "-d" could not remove, a set
// with nothing to back up or list, a restore with no folder chosen, a tape
// server that could not be reached, a tape or disc that could not be erased
// (console/, transfer/storages).
enum : int {
    TXT_CONSOLE_SET_FILE_NOT_REMOVED = 4650,  // "-d": %s: the set file, %s: the system's reason
    TXT_CONSOLE_SET_DELETED_FILE_KEPT = 4651, // "-d": %s: the set file's name left behind, %s: the system's reason
    TXT_SETFILE_NOTHING_INCLUDED = 4652,      // %s: the set file that names no path to back up
    TXT_TAPE_SERVER_UNREACHABLE = 4653,       // %s: host, %d: port, %s: the system's reason
    TXT_DISC_NOT_ERASED = 4654,               // "-ed": %s: the recorder, %s: the drive's answer
    TXT_CONSOLE_SET_CRON_LINE_KEPT = 4655,    // "-d": %s: the set file whose crontab line could not be removed
    TXT_CONSOLE_SET_CRON_LINES_LOST = 4656,   // "-d": %s: the set file, %s: its crontab lines not put back
    TXT_CONSOLE_NO_INCLUDE_EXISTS = 4660,     // "-fi", "-ff": not one included path exists
    TXT_RESTORE_NO_FOLDER_CHOSEN = 4661,      // "-r": no folder was chosen to restore
};

// Damaged and missing catalogs, runs of another set of the same name, and the
// catalog download's bound (engine/CatalogReader, engine/storage,
// console/EngineEvents).
enum : int {
    TXT_CATALOG_DAMAGED_QUESTION = 4020,  // question: catalog %s cannot be read; fetch it again?
    TXT_CATALOG_DAMAGED_ERROR = 4021,     // message: catalog %s unreadable, archive %s not restored
    TXT_CATALOG_MISSING_ERROR = 4022,     // message: archive %s has no catalog here, not restored
    TXT_CATALOG_DOWNLOAD_TOO_MANY = 4023, // message: the storage lists %d catalogs, more than %d
    TXT_CATALOG_WITHOUT_ARCHIVE = 4024,   // message: %d catalogs on the storage have no archive there
    TXT_CATALOG_FOREIGN_RUNS = 4025,      // message: runs of another set named %s (%d) left out
    TXT_STORAGE_FOREIGN_SET_STORE = 4026, // message: the storage's set store copy is of another set named %s
    TXT_CATALOG_DOWNLOAD_FAILED = 4035,   // message: catalog %s not downloaded, the copy here kept (reasons follow)
    TXT_CATALOG_DOWNLOAD_DAMAGED = 4036,  // reason: the copy received (%I64d bytes) does not read to its end
    TXT_RESTORE_CATALOGS_NOT_DOWNLOADED = 4037, // warning: catalogs not all downloaded, the copies here used
};

// Catalogs that name another archive or hold not even their first line, and
// points in time of several sets of one name (engine/CatalogReader,
// engine/storage, console and gui restore lists).
enum : int {
    TXT_CATALOG_OTHER_ARCHIVE_ERROR = 4550,    // message: catalog %s is the one of archive %s, not of %s
    TXT_CATALOG_DOWNLOAD_OTHER_ARCHIVE = 4551, // reason: the copy received is the catalog of archive %s
    TXT_CATALOG_DOWNLOAD_EMPTY = 4552,         // reason: the copy received (%I64d bytes) holds no whole line
    TXT_RESTORE_POINT_SET_MARK = 4553,         // mark of a point in time: %s, the first digits of its set identity
};

// The set log that could not be written out (engine/SetLog).
enum : int {
    TXT_LOG_NOT_WRITTEN = 4200,  // %s: the log file, %s: the system's reason
};

// Tapes: conditions of the medium, the tape server's answers and its own
// log (transfer/storages, console).
enum : int {
    TXT_TAPE_FULL = 4350,                  // the tape is full: the next one is wanted
    TXT_TAPE_WRITE_PROTECTED = 4351,       // the tape refuses writes
    TXT_TAPE_DRIVE_REPORTED = 4352,        // %s: the drive's text for the condition it reported
    TXT_TAPE_NOT_LABELLED = 4353,          // %s: the tape unit, %s: why it could not be erased and labelled
    TXT_TAPE_SERVER_NO_ANSWER = 4354,      // %s: host, %d: port, %u: seconds waited
    TXT_TAPE_SERVER_WRONG_PASSWORD = 4355, // %s: host, %d: port, %s: the unit
    TXT_TAPE_SERVER_UNIT_IN_USE = 4356,    // %s: the unit, %s: host, %d: port
    TXT_TAPE_SERVER_LISTENING = 4357,      // server log: %u: the port
    TXT_TAPE_SERVER_LOGGED_IN = 4358,      // server log: %s: the client's address, %s: the unit
    TXT_TAPE_SERVER_REFUSED = 4359,        // server log: %s: the client's address, %s: the unit
    TXT_TAPE_SERVER_BUSY = 4360,           // server log: %s: the client's address, %s: the unit
    // A storage that failed (its own words follow as "> " lines).
    TXT_RESTORE_STORAGE_FETCH_FAILED = 4400,  // log: archives not fetched from the failed storage, files not restored
    TXT_CATALOG_DOWNLOAD_STORAGE_FAILED = 4401, // message: catalogs could not be downloaded from the storage
    TXT_RESTORE_NO_CATALOGS_STORAGE_FAILED = 4402, // message: no list of backed up files; the download failed
};

// The name of a run's archive on the storage (engine/RunName, engine/BackupDriver).
enum : int {
    TXT_BACKUP_ARCHIVE_NAME_MOVED = 4630,   // log: %s: the minute's name, %s: the name taken, %d: minutes later
    TXT_BACKUP_STORAGE_NOT_LISTED = 4632,   // error: the storage's files could not be listed
    TXT_BACKUP_ARCHIVE_NAME_AFTER_NEWER = 4633, // log: %s: the clock, %s: its minute's name, %s: the newest
                                                // run held, %s: the name taken
    TXT_BACKUP_QUEUED_RUN_RENAMED = 4671,   // log: %s: the queued run's name, another run's on the storage, %s: its new name
    TXT_BACKUP_ARCHIVE_NAME_NOT_CLAIMED = 4636, // error: %s: the archive name, %s: the system's reason
    TXT_STORAGE_RUN_NAME_CLAIMED = 4637,    // %s: a file not stored, %s: its run, which another run has claimed
    TXT_BACKUP_QUEUED_RUN_NOT_RENAMED = 4638, // error: %s: the queued run's name, another run's on the storage,
                                              // %s: the free name not claimed, %s: the system's reason
    TXT_STORAGE_CLAIM_NOT_REMOVED = 4639,   // warning: %s: the claim's path, %s: the system's reason
};

// A set whose KEY_NAME names no key (engine/SendQueue).
enum : int {
    TXT_SEND_KEY_NAME_NOT_LISTED = 4690,  // error detail: %s: the set's KEY_NAME
    TXT_SEND_KEY_NAME_CANDIDATES = 4691,  // error detail: %s: the listed user IDs that hold it, quoted
};

// Reading the backed-up tree without leaving it (engine/FileSelection,
// engine/ArchiveRun) and giving back what is not a file (engine/Restore*).
enum : int {
    TXT_BACKUP_ENTRY_REPLACED = 4760,     // %s: the path; left out, nothing read through it
    TXT_RESTORE_SPECIAL_NOT_MADE = 4761,  // %s: the pipe or device, %s: the system's reason
    TXT_RESTORE_OWNER_NOT_RECORDED = 4762, // %s: the restored path
    TXT_RESTORE_DEVICE_NOT_MADE = 4763,   // %s: the device entry, which records no device number
    TXT_BACKUP_PATH_TOO_LONG = 4764,      // %s: the path, %d: the longest path an archive entry holds
};

// A restore that changes nothing outside its target (engine/Restore*).
enum : int {
    TXT_RESTORE_ENTRY_REPLACED = 4770,    // warning: %s: the restored path whose folder was swapped
};

// A file that changed while a backup read it (engine/ArchiveRun); a storage
// folder that cannot be listed (engine/storage/StorageDisk).
enum : int {
    TXT_BACKUP_FILE_CHANGED_WHILE_READ = 4775,  // %s: the path; stored as it was read
    TXT_STORAGE_FOLDER_NOT_LISTED = 4776,       // %s: the folder, %s: the system's reason
};

// A patch-mode run and the journal that says whether the local archive holds
// what the storage does (engine/ArchiveRun).
enum : int {
    TXT_BACKUP_JOURNAL_NOT_WRITTEN = 4777,   // error: %s: the system's reason
    TXT_BACKUP_LOCAL_ARCHIVE_BEHIND = 4778,  // no deltas made, files stored whole
};
