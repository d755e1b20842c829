"""What the loader is expected to show and return, written down independently of its sources."""

READ_ERROR = (
    "An error occurred while trying to read the setup package.  It has most likely been "
    "damaged.  Please obtain a new copy from the vendor."
)
TRUNCATED = (
    "The setup package has been truncated.  You most likely have an incomplete download.  "
    "Try downloading it again."
)

MB_OK = 0x0
MB_ICONERROR = 0x10
FATAL_STYLE = MB_ICONERROR | MB_OK

EXIT_SUCCESS = 0
EXIT_READ_ERROR = 1620
EXIT_TRUNCATED = 38
