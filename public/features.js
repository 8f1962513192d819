// Views drawn through window entry points: overview, event reminders, lead
// alerts and the asset library (`renderOverview`, `renderLive`, `renderLeads`,
// `renderLibrary`, `loadLibrary`, `getLibrary`, `openPicker`, `saveToLibrary`).
// The shell calls each one only when it is published.

// ---- Overview ---------------------------------------------------------------

// ---- Event reminders --------------------------------------------------------

// ---- Lead alerts ------------------------------------------------------------

// ---- Asset library ----------------------------------------------------------
