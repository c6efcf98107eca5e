# HTTP client: its classes are added as they land.
