# The checks of the shell test scripts, sourced by them: counts in passed and failed.
passed=0
failed=0
# check NAME COMMAND...: one test; what the command printed is shown when it fails.
check() {
    name=$1
    shift
    if out=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "PASS  $name"
    else
        failed=$((failed + 1))
        echo "FAIL  $name"
        printf '%s\n' "$out" | sed 's/^/      /'
    fi
}
