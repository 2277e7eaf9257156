# Sourced by the tools that run Windows programs under Wine, in a private prefix.
#
# Wine's server and background programs are started first with every standard stream on
# /dev/null: started later by a test, they would inherit that test's output pipe and keep it
# open, and whoever reads the pipe would wait for ever. wine_prefix_down stops the prefix's
# server; callers run it when they end (trap wine_prefix_down EXIT).

wine_prefix_down() { timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true; }

# wine_prefix_up FOLDER
wine_prefix_up() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  echo "== Wine prefix ${WINEPREFIX}"
  mkdir -p "$WINEPREFIX"
  wine_prefix_down  # a server left by an earlier run that was cut short
  timeout 60 wineserver -p </dev/null >/dev/null 2>&1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # No Mono or Gecko: nothing here needs them, and their installers would wait for a user.
    WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wineboot --init </dev/null >/dev/null 2>&1
  fi
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
}
