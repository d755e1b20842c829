"""What the loader is expected to show and return, written down independently of its sources."""

READ_ERROR = (
    "An error occurred while trying to read the setup package.  It has most likely been "
    "damaged.  Please obtain a new copy from the vendor."
)
TRUNCATED = (
    "The setup package has been truncated.  You most likely have an incomplete download.  "
    "Try downloading it again."
)

START_FAILURE = (
    "The temporary copy of the setup package could not be executed.  Your system may have a "
    "software restriction policy in place that blocks executables in the temporary files "
    "folder.  You can make this installer use a different folder for its temporary files using "
    "the /temp command line parameter followed by the path to a folder you can write to and run "
    "applications from."
)

MB_OK = 0x0
MB_ICONERROR = 0x10
FATAL_STYLE = MB_ICONERROR | MB_OK
PACKAGE_TEXT_STYLE = MB_ICONERROR | MB_OK  # the package's own refusal texts

EXIT_SUCCESS = 0
EXIT_READ_ERROR = 1620
EXIT_TRUNCATED = 38
EXIT_WRONG_ARCHITECTURE = 1633
EXIT_UNSUPPORTED_SYSTEM = 1654
ERROR_BAD_EXE_FORMAT = 193  # what a start of something that is no program fails with
